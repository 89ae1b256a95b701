#pragma once
// The program entry of kelvo-app: chooses the mode and runs it.

#include <string>
#include <vector>

#include "app/shell/shell_options.h"

namespace kelvo::app {

// The exit status of the process. The normal mode and the smoke mode end
// the process themselves and do not return.
int app_main(const std::vector<std::string>& args, const ShellOptions& options);

}  // namespace kelvo::app
