#pragma once
// Starting a viewer window: a second copy of this program in its viewer
// mode, with the credential on its standard input (never on its command line
// or in its environment).

#include <filesystem>
#include <string>
#include <vector>

#include "app/viewer/viewer_credential.h"
#include "common/result.h"

namespace kelvo::app {

// "--viewer", address, "--title", title.
std::vector<std::string> viewer_arguments(const std::string& address, const std::string& title);

// Starts `exe` with the viewer arguments, writes the credential's
// standard-input form to its input pipe and closes it, and leaves the child
// running with a background thread that reaps it. A child that cannot take
// its credential is killed. The error is the failure text the caller shows.
Result<void> spawn_viewer_process_with(const std::filesystem::path& exe, const std::string& address,
                                       const std::string& title, const ViewerCredential& credential);

// The same with this program's own executable.
Result<void> spawn_viewer_process(const std::string& address, const std::string& title,
                                  const ViewerCredential& credential);

}  // namespace kelvo::app
