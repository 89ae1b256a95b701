#pragma once
// Test fixture: one Xvfb (or nested Xephyr) server for the life of the object. It runs with
// -noreset (so it keeps its monitors when clients come and go), on a display
// number it picks itself (-displayfd), and this process's DISPLAY points at
// it until the object is destroyed. The fixture keeps a connection of its
// own, since RandR monitors may vanish with the client that made them.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's display type, declared as Xlib declares it, so that including this
// fixture does not bring in Xlib's macros (Status, None, Bool, ...).
typedef struct _XDisplay Display;

namespace kelvo::test {

class XvfbServer {
 public:
  // nullptr (with the reason in *why) when the server cannot be started.
  // `extra_args` go to Xvfb as they are ("-extension", "DAMAGE", say).
  static std::unique_ptr<XvfbServer> start(int width, int height, std::string* why = nullptr,
                                           const std::vector<std::string>& extra_args = {});
  // Xephyr in a window of the server $DISPLAY names, alike otherwise: unlike
  // Xvfb it can change its screen size (`xrandr -s` to one of its sizes,
  // among them the one it starts with).
  static std::unique_ptr<XvfbServer> start_nested(int width, int height, std::string* why = nullptr);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display_name() const { return name_; }
  Display* connection() const { return dpy_; }
  // The server's process id (benchmarks read its CPU time); -1 once killed.
  pid_t pid() const { return pid_; }

  // Defines (or redefines) a RandR monitor. With `take_screen_output` the
  // monitor owns Xvfb's only output, which removes the server's automatic
  // whole-screen monitor.
  bool set_monitor(const std::string& name, int x, int y, int width, int height, bool take_screen_output = false);
  bool delete_monitor(const std::string& name);

  // Paints a rectangle of the root window in one colour.
  void fill(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b);

  // Kills the server now (a lost-display test); the destructor then only
  // restores DISPLAY.
  void kill_server();
  // Kills the server and starts it again on the same display, as a logout
  // and login do; false (with the reason in *why) when it does not come back.
  bool restart(std::string* why = nullptr);

 private:
  XvfbServer() = default;
  static std::unique_ptr<XvfbServer> launch(const char* program, const std::vector<std::string>& server_args,
                                            std::string* why);
  pid_t pid_ = -1;
  std::string program_;
  std::vector<std::string> args_;
  std::string name_;
  Display* dpy_ = nullptr;
  std::optional<std::string> old_display_;
};

}  // namespace kelvo::test
