#pragma once
// A throwaway desktop for tests of the desktop app: its own Xvfb, a private
// session bus, fresh HOME and XDG folders, and a fake xdg-open on PATH that
// records its arguments. Children get it through env().

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process/line_child.h"
#include "tests/support/xvfb/xvfb_server.h"

namespace kelvo::test {

class DesktopSession {
 public:
  // nullptr (with the reason in *why) when a part cannot be started.
  static std::unique_ptr<DesktopSession> start(std::string* why = nullptr);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The variables a child needs to live in this desktop.
  LineChildOptions::Env env() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  // The app's start-up diagnostics log in this desktop.
  std::filesystem::path startup_log() const { return data_home() / "Kelvo" / "diagnostics" / "webview-startup.log"; }
  std::string read_startup_log() const;

  // Each call of the fake xdg-open: its arguments.
  std::vector<std::vector<std::string>> xdg_open_calls() const;

  // The most frequent colour (0xRRGGBB) in a rectangle of a screenshot of
  // the root window; -1 when it cannot be taken.
  long dominant_colour(int x, int y, int width, int height) const;

  // Starts a window manager (openbox) on this desktop and waits until it
  // manages windows, for tests of what only a window manager does
  // (minimising). False with the reason in *why when it cannot.
  bool start_window_manager(std::string* why = nullptr);

  // Runs a tool (xwininfo, xdotool) in this desktop; its standard output.
  std::string run_tool(const std::vector<std::string>& argv) const;

  // Polls `done` every 50 ms until it holds or `limit` passes.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  DesktopSession() = default;
  std::filesystem::path root_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<LineChild> bus_;
  std::unique_ptr<LineChild> window_manager_;
  std::string bus_address_;
};

// The program's path on PATH ("" when absent); a name with "/" as it is.
std::string find_program(const std::string& name);

// A connection to kelvo-app-test's driver socket (see app_driver/driver.h).
class AppDriver {
 public:
  // Waits up to `limit` for the socket to accept.
  static std::unique_ptr<AppDriver> connect(const std::string& path, std::chrono::milliseconds limit);
  ~AppDriver();
  // The reply line of one command, "" when the connection failed.
  std::string command(const std::string& json_line);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kelvo::test
