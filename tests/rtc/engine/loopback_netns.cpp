// Runs the whole test process in a network namespace of its own with only
// loopback up, so no test can send anywhere else. Done before main(), while
// the process still has one thread (a namespace is per thread).
#include "loopback_netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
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

// Name lookups go to a resolver on 127.0.0.1:53 of this namespace, which a
// test can make silent by binding that port and never answering: the
// process also gets a mount namespace with its own /etc/resolv.conf.
std::string use_local_resolver() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private failed: ") + strerror(errno);
  char path[] = "/tmp/kelvo-resolv-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::string("mkstemp failed: ") + strerror(errno);
  const char text[] = "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
  const bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  close(fd);
  std::string err;
  if (!written) {
    err = "writing the resolver file failed";
  } else if (mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    err = std::string("bind-mounting /etc/resolv.conf failed: ") + strerror(errno);
  }
  unlink(path);  // the mount keeps the file
  return err;
}

const std::string& status() {
  static const std::string s = enter();
  return s;
}

const std::string& resolver_status() {
  static const std::string s = status().empty() ? use_local_resolver() : status();
  return s;
}

// Force the namespace switch at static-initialisation time.
[[maybe_unused]] const bool entered = (status(), resolver_status(), true);

}  // namespace

const std::string& loopback_netns_error() { return status(); }
const std::string& local_resolver_error() { return resolver_status(); }

}  // namespace kelvo::rtc::test
