#include "app/shell/modes.h"

#include <algorithm>

namespace kelvo::app {

AppMode choose_mode(const std::vector<std::string>& args) {
  auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  if (has("--remote-setup-helper")) return AppMode::RemoteSetupHelper;
  if (has("--ui-smoke")) return AppMode::UiSmoke;
  if (has("--viewer")) return AppMode::Viewer;
  return AppMode::Normal;
}

const char* mode_name(AppMode mode) {
  switch (mode) {
    case AppMode::RemoteSetupHelper: return "remote-setup helper";
    case AppMode::UiSmoke: return "UI smoke self-test";
    case AppMode::Viewer: return "viewer";
    case AppMode::Normal: return "normal";
  }
  return "normal";
}

}  // namespace kelvo::app
