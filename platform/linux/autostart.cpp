#include "platform/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "common/env.h"
#include "common/file_io.h"

namespace kelvo::platform {
namespace {

std::filesystem::path config_home() {
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir) / ".config";
  return ".config";
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::filesystem::path autostart_entry_path() { return config_home() / "autostart" / "Kelvo.desktop"; }

Result<bool> read_autostart(const std::filesystem::path& entry) {
  const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Error(os_error_text(errno));
  }
  ::close(fd);
  auto text = read_file(entry, 64 * 1024);
  if (!text) return text.error();
  std::istringstream lines(*text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    const std::string t = trim(line);
    if (t.starts_with("[")) {
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (trim(std::string_view(t).substr(0, eq)) == "Hidden" && trim(std::string_view(t).substr(eq + 1)) == "true") {
      return false;
    }
  }
  return true;
}

std::string autostart_entry_text(std::string_view program) {
  // Inside the quoted argument '"', '`', '$' and '\' take a backslash; the
  // value as a whole is a string whose '\' is doubled, and '%' would be a
  // field code, so it is written "%%".
  std::string quoted = "\"";
  for (char ch : program) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  quoted += '"';
  std::string value;
  for (char ch : quoted) {
    switch (ch) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += ch;
    }
  }
  return "[Desktop Entry]\nType=Application\nName=Kelvo\nExec=" + value + "\n";
}

Result<void> write_autostart(const std::filesystem::path& entry, std::string_view program) {
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return Error(ec.message());
  return write_file_atomic(entry, autostart_entry_text(program), 0644);
}

Result<void> remove_autostart(const std::filesystem::path& entry) {
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return Error(os_error_text(errno));
  return {};
}

Result<std::string> own_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return p.string();
}

}  // namespace kelvo::platform
