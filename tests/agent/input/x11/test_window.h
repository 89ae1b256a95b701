#pragma once
// Test helper for the X11 input tests: a window that takes the keyboard
// focus and reports what reaches it. Include after Xlib's headers.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace kelvo::agent {

// A window over the whole screen with the keyboard focus, on a connection
// of the test's own.
class TestWindow {
 public:
  TestWindow(int width, int height) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    Window root = DefaultRootWindow(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    win_ = XCreateWindow(dpy_, root, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~TestWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  // The next event, or nothing after `wait`.
  std::optional<XEvent> next(std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        return ev;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, int(left.count()));
    }
  }
  void drain() {
    while (next(std::chrono::milliseconds(100))) {
    }
  }

  // The text a key press gives under the server's keyboard map.
  static std::string text_of(XEvent& ev) {
    char buf[8] = {};
    KeySym sym = 0;
    int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
    return std::string(buf, size_t(std::max(n, 0)));
  }

  std::pair<int, int> pointer() {
    Window root_ret, child_ret;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  bool key_down(KeySym sym) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

}  // namespace kelvo::agent
