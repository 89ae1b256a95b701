#include "tests/support/desktop/desktop_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xutil.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process/child_process.h"

namespace kelvo::test {
namespace {

constexpr const char* kCallEnd = "--end-of-call--";

}  // namespace

std::unique_ptr<DesktopSession> DesktopSession::start(std::string* why) {
  auto fail = [&](std::string reason) -> std::unique_ptr<DesktopSession> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  auto s = std::unique_ptr<DesktopSession>(new DesktopSession());
  s->root_ = make_temp_dir("kelvo-desktop-");
  if (s->root_.empty()) return fail("cannot make a temp folder");
  for (const char* sub : {"home", "data", "config", "cache", "runtime", "bin"}) {
    std::filesystem::create_directories(s->root_ / sub);
    ::chmod((s->root_ / sub).c_str(), 0700);
  }
  const auto log = s->root_ / "xdg-open.log";
  {
    std::ofstream script(s->root_ / "bin" / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log.string() << "'\n"
           << "printf '%s\\n' '" << kCallEnd << "' >> '" << log.string() << "'\n";
  }
  ::chmod((s->root_ / "bin" / "xdg-open").c_str(), 0755);

  std::string xvfb_why;
  s->xvfb_ = XvfbServer::start(1280, 1024, &xvfb_why);
  if (!s->xvfb_) return fail("Xvfb: " + xvfb_why);

  s->bus_ = std::make_unique<LineChild>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  if (!s->bus_->started()) return fail("cannot start dbus-daemon");
  std::string address;
  if (s->bus_->read_line(address, std::chrono::seconds(10)) != LineChild::Read::Line || address.empty()) {
    return fail("dbus-daemon gave no address");
  }
  s->bus_address_ = address;
  return s;
}

DesktopSession::~DesktopSession() {
  window_manager_.reset();
  bus_.reset();
  xvfb_.reset();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

LineChildOptions::Env DesktopSession::env() const {
  const char* path = std::getenv("PATH");
  return {
      {"DISPLAY", xvfb_->display_name()},
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
      // No accessibility bus: nothing here reads it, and starting it is slow.
      {"NO_AT_BRIDGE", "1"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"APPDATA", std::nullopt},
  };
}

std::string DesktopSession::read_startup_log() const {
  std::ifstream in(startup_log());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::vector<std::string>> DesktopSession::xdg_open_calls() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(root_ / "xdg-open.log");
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == kCallEnd) {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

long DesktopSession::dominant_colour(int x, int y, int width, int height) const {
  Display* dpy = xvfb_->connection();
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!image) return -1;
  std::map<unsigned long, int> counts;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) ++counts[XGetPixel(image, i, j) & 0xFFFFFF];
  XDestroyImage(image);
  long best = -1;
  int best_count = 0;
  for (const auto& [colour, count] : counts) {
    if (count > best_count) best = long(colour), best_count = count;
  }
  return best;
}

std::string DesktopSession::run_tool(const std::vector<std::string>& argv) const {
  if (argv.empty()) return "";
  std::vector<std::string> args = argv;
  args[0] = find_program(args[0]);
  ChildOptions options;
  for (const auto& [k, v] : env()) options.env[k] = v;
  options.timeout = std::chrono::seconds(10);
  return run_child(args, options).out;
}

bool DesktopSession::start_window_manager(std::string* why) {
  const std::string program = find_program("openbox");
  if (program.empty()) {
    if (why) *why = "openbox is not installed";
    return false;
  }
  LineChildOptions options;
  options.env = env();
  options.merge_stderr = true;
  window_manager_ = std::make_unique<LineChild>(std::vector<std::string>{program, "--sm-disable"}, options);
  if (!window_manager_->started()) {
    if (why) *why = "cannot start openbox";
    return false;
  }
  // A window manager names its check window on the root once it runs.
  const bool ready = wait_until(
      [&] {
        return run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
      },
      std::chrono::seconds(20));
  if (!ready && why) *why = "openbox did not take over the screen";
  return ready;
}

bool DesktopSession::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::unique_ptr<AppDriver> AppDriver::connect(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto driver = std::unique_ptr<AppDriver>(new AppDriver());
  const bool ok = DesktopSession::wait_until(
      [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          driver->fd_ = fd;
          return true;
        }
        ::close(fd);
        return false;
      },
      limit);
  return ok ? std::move(driver) : nullptr;
}

AppDriver::~AppDriver() {
  if (fd_ >= 0) ::close(fd_);
}

std::string AppDriver::command(const std::string& json_line) {
  const std::string out = json_line + "\n";
  if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return "";
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    buffer_.append(chunk, std::size_t(n));
  }
}

}  // namespace kelvo::test
