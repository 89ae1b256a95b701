#include "tests/support/xvfb/xvfb_server.h"

#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kelvo::test {
namespace {

// Reads the display number Xvfb writes to -displayfd once it is listening.
std::optional<int> read_display_number(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
    if (text.find('\n') != std::string::npos) return std::atoi(text.c_str());
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, std::string* why,
                                              const std::vector<std::string>& extra_args) {
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"-noreset", "-nolisten", "tcp", "-screen", "0", screen};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return launch("Xvfb", args, why);
}

std::unique_ptr<XvfbServer> XvfbServer::start_nested(int width, int height, std::string* why) {
  if (!std::getenv("DISPLAY")) {
    if (why) *why = "no server to nest in";
    return nullptr;
  }
  std::string screen = std::to_string(width) + "x" + std::to_string(height);
  return launch("Xephyr", {"-noreset", "-nolisten", "tcp", "-resizeable", "-screen", screen}, why);
}

std::unique_ptr<XvfbServer> XvfbServer::launch(const char* program, const std::vector<std::string>& server_args,
                                               std::string* why) {
  auto fail = [&](std::string reason) -> std::unique_ptr<XvfbServer> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  int fds[2];
  if (pipe(fds) != 0) return fail("pipe failed");
  std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {program, "-displayfd", fd_text};
  args.insert(args.end(), server_args.begin(), server_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail(std::string("cannot start ") + program);
  }
  auto server = std::unique_ptr<XvfbServer>(new XvfbServer());
  server->pid_ = pid;
  server->program_ = program;
  server->args_ = server_args;
  auto number = read_display_number(fds[0], std::chrono::seconds(15));
  close(fds[0]);
  if (!number) return fail(std::string(program) + " did not report its display");
  server->name_ = ":" + std::to_string(*number);
  if (const char* old = std::getenv("DISPLAY")) server->old_display_ = old;
  setenv("DISPLAY", server->name_.c_str(), 1);
  server->dpy_ = XOpenDisplay(server->name_.c_str());
  if (!server->dpy_) return fail("cannot connect to " + server->name_);
  // Never let Xlib exit() the test process over this connection.
  XSetIOErrorExitHandler(server->dpy_, [](Display*, void*) {}, nullptr);
  return server;
}

XvfbServer::~XvfbServer() {
  kill_server();
  if (old_display_) {
    setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

void XvfbServer::kill_server() {
  if (dpy_) {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

bool XvfbServer::restart(std::string* why) {
  kill_server();
  std::vector<std::string> args = args_;
  args.insert(args.begin(), name_);
  auto again = launch(program_.c_str(), args, why);
  if (!again) return false;
  if (again->name_ != name_) {
    if (why) *why = "came back on " + again->name_ + ", not " + name_;
    return false;
  }
  // Its destructor then only sets DISPLAY back to this server's name.
  pid_ = std::exchange(again->pid_, -1);
  dpy_ = std::exchange(again->dpy_, nullptr);
  return true;
}

bool XvfbServer::set_monitor(const std::string& name, int x, int y, int width, int height, bool take_screen_output) {
  if (pid_ <= 0) return false;
  Window root = DefaultRootWindow(dpy_);
  XRRMonitorInfo* info = XRRAllocateMonitor(dpy_, take_screen_output ? 1 : 0);
  if (!info) return false;
  info->name = XInternAtom(dpy_, name.c_str(), False);
  info->primary = False;
  info->automatic = False;
  info->x = x, info->y = y, info->width = width, info->height = height;
  info->mwidth = width / 4, info->mheight = height / 4;
  if (take_screen_output) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root);
    if (!res || res->noutput < 1) {
      if (res) XRRFreeScreenResources(res);
      XRRFreeMonitors(info);
      return false;
    }
    info->outputs[0] = res->outputs[0];
    XRRFreeScreenResources(res);
  }
  XRRSetMonitor(dpy_, root, info);
  XRRFreeMonitors(info);
  XSync(dpy_, False);
  return true;
}

bool XvfbServer::delete_monitor(const std::string& name) {
  if (pid_ <= 0) return false;
  XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, name.c_str(), False));
  XSync(dpy_, False);
  return true;
}

void XvfbServer::fill(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Window root = DefaultRootWindow(dpy_);
  GC gc = XCreateGC(dpy_, root, 0, nullptr);
  XSetForeground(dpy_, gc, (unsigned long)r << 16 | (unsigned long)g << 8 | b);
  XSetSubwindowMode(dpy_, gc, IncludeInferiors);
  XFillRectangle(dpy_, root, gc, x, y, unsigned(width), unsigned(height));
  XFreeGC(dpy_, gc);
  XSync(dpy_, False);
}

}  // namespace kelvo::test
