#pragma once
// One X11 connection per user (thread), with Xlib's fatal defaults replaced:
// a protocol error is recorded instead of ending the process, and a lost
// server marks the connection lost instead of calling exit(). Live
// connections are never closed while the process runs (closing one can
// corrupt the heap of threads using others): a dropped one is kept for the
// next open(). One whose server went away is closed when dropped. The
// process holds at most kMaxConnections to one display; at that ceiling
// open() waits until another user drops one (capture, clipboard and display
// queries all wait then, none fails), so a user should hold a connection
// only while it needs it, and never wait for a second one while holding one.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/displays.h"

namespace kelvo::platform::x11 {

inline constexpr int kMaxConnections = 32;

class Connection {
 public:
  // The display named by $DISPLAY; nullptr when it cannot be opened. An
  // idle connection to that display is reused when there is one; at the
  // ceiling this waits for one.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return dpy_; }
  Window root() const;
  // The server went away; every further request is answered with failure.
  bool lost() const { return lost_; }

  // Runs XSync and reports whether a protocol error arrived since the last
  // call on this thread (errors are recorded per thread).
  bool sync_had_error();

 private:
  Connection(Display* dpy, std::string name);
  static void on_io_error(Display*, void* self);
  Display* dpy_;
  std::string name_;  // $DISPLAY when it was opened
  bool lost_ = false;
};

// The pool's connections to the display named by $DISPLAY: open (in use or
// idle; a lost one is not counted), idle, and callers waiting at the ceiling.
struct PoolCounts {
  int open = 0, idle = 0, waiting = 0;
};
PoolCounts pool_counts();

// The root window's size as the server has it now; nothing when the query
// fails. Xlib's DisplayWidth/DisplayHeight keep the size of when the
// connection was opened (pooled connections read no RandR events), so every
// size is read this way.
struct Size {
  int width = 0, height = 0;
};
std::optional<Size> root_size(Connection& c);

// One RandR 1.5 monitor.
struct Monitor {
  std::string name;
  std::vector<std::string> outputs;
  unsigned long first_output = 0;  // RROutput, 0 when the monitor has none
  int x = 0, y = 0, width = 0, height = 0;
  MonitorHandle handle = 0;
};

// True when the server speaks RandR 1.5 or later.
bool has_randr15(Connection& c);

// The active monitors in the server's order, each with its process-wide
// handle; empty when the query fails. Monitors that no longer exist lose
// their handle, so a monitor that comes back gets a new one.
std::vector<Monitor> list_monitors(Connection& c);

// The EDID of an output, empty when it has none.
std::vector<uint8_t> output_edid(Connection& c, unsigned long output);

}  // namespace kelvo::platform::x11
