// Runs the whole test process in a network namespace of its own with only
// loopback up, so no test can send anywhere else. Done before main(), while
// the process still has one thread (a namespace is per thread).
#include "loopback_netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo::rtc::test {
namespace {

std::string enter() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::string("socket failed: ") + strerror(errno);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    err = std::string("SIOCGIFFLAGS failed: ") + strerror(errno);
  } else {
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd, SIOCSIFFLAGS, &req) != 0) err = std::string("bringing lo up failed: ") + strerror(errno);
  }
  close(fd);
  return err;
}

const std::string& status() {
  static const std::string s = enter();
  return s;
}

// Force the namespace switch at static-initialisation time.
[[maybe_unused]] const bool entered = (status(), true);

}  // namespace

const std::string& loopback_netns_error() { return status(); }

}  // namespace kelvo::rtc::test
