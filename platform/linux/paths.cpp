#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include "common/env.h"

namespace kelvo::platform {
namespace {

std::filesystem::path home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

}  // namespace

std::filesystem::path app_data_root() {
  if (auto appdata = env_var("APPDATA")) return *appdata;
  // Relative XDG values are invalid by the XDG rules and are ignored.
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  return home_dir() / ".config";
}

std::filesystem::path agent_data_dir() { return app_data_root() / "Kelvo"; }

std::filesystem::path local_app_dir(const std::filesystem::path& child) {
  std::filesystem::path base;
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    base = home_dir() / ".local" / "share";
  }
  base /= "Kelvo";
  return child.empty() ? base : base / child;
}

}  // namespace kelvo::platform
