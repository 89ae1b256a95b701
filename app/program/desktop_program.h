#pragma once
// The desktop program put together from its parts: sign-in and the run
// child, the tray with its viewers, Quick Support, remote setup and the
// update work, each handed the seams to the others. kelvo-app and the test
// program start from the same composition.

#include "app/shell/shell_options.h"

namespace kelvo::app {

// Fills in `options`' start-up parts, stop guard, update-install check,
// remote-setup helper and viewer mode for the service at
// options.service_base_url.
void compose_desktop_program(ShellOptions& options);

}  // namespace kelvo::app
