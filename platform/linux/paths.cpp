#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/env.h"
#include "common/file_io.h"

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

Result<std::filesystem::path> private_temp_dir() {
  std::filesystem::path dir;
  if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    dir = std::filesystem::path(*runtime) / "kelvo";
  } else {
    dir = "/tmp/kelvo-" + std::to_string(::geteuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create folder {}: {}", dir.string(), os_error_text(errno));
  }
  // Checked through a descriptor of the folder itself, so a link or a folder
  // swapped in after the check cannot be the one that is fixed up.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error("temporary folder {} is not a private folder: {}", dir.string(), os_error_text(errno));
  struct stat st{};
  Result<std::filesystem::path> out = dir;
  if (::fstat(fd, &st) != 0) {
    out = make_error("cannot inspect folder {}: {}", dir.string(), os_error_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    out = make_error("temporary folder {} belongs to another user", dir.string());
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    out = make_error("cannot make folder {} private: {}", dir.string(), os_error_text(errno));
  }
  ::close(fd);
  return out;
}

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
