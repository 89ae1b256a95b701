#pragma once
// Which program kelvo-app runs, chosen from its command line.

#include <string>
#include <vector>

namespace kelvo::app {

enum class AppMode { RemoteSetupHelper, UiSmoke, Viewer, Normal };

// Each switch matches only an argument exactly equal to it (case-sensitive,
// any position, the program path included); the switches are tested in the
// order "--remote-setup-helper", "--ui-smoke", "--viewer", and the first that
// matches decides. Without any, the normal app runs.
AppMode choose_mode(const std::vector<std::string>& args);

const char* mode_name(AppMode mode);

}  // namespace kelvo::app
