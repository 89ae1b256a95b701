#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/env.h"
#include "common/file_io.h"
#include "platform/paths.h"

namespace kelvo::app {
namespace {

constexpr char kShowRequest[] = "show\n";

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return make_error("socket path {} is too long", p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

Result<void> ask_first_to_show(const std::filesystem::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error("cannot open a socket: {}", os_error_text(errno));
  Result<void> result = success();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    result = make_error("cannot reach the running app: {}", os_error_text(errno));
  } else if (::send(fd, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL) != ssize_t(sizeof kShowRequest - 1)) {
    result = make_error("cannot ask the running app: {}", os_error_text(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace

std::filesystem::path instance_lock_dir() {
  if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') return *runtime;
  return platform::local_app_dir({});
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::filesystem::path& dir,
                                                       std::unique_ptr<SingleInstance>& holder) {
  if (auto made = create_private_dir(dir); !made) return made.error();
  const auto lock_path = dir / "kelvo-app.lock";
  const auto socket_path = dir / "kelvo-app.sock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return make_error("cannot open {}: {}", lock_path.string(), os_error_text(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return make_error("cannot lock {}: {}", lock_path.string(), os_error_text(err));
    if (auto asked = ask_first_to_show(socket_path); !asked) return asked.error();
    return Outcome::AskedFirst;
  }
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
  instance->lock_fd_ = lock_fd;

  // The lock is ours, so any socket file left here is stale.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error("cannot open a socket: {}", os_error_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 4) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error("cannot listen on {}: {}", socket_path.string(), os_error_text(err));
  }
  ::chmod(socket_path.c_str(), 0600);
  instance->listen_fd_ = fd;
  holder = std::move(instance);
  return Outcome::First;
}

void SingleInstance::serve(std::function<void()> on_show) {
  // The thread only reads the listening socket, which lives as long as the
  // process (the holder is never destroyed while the app runs).
  std::thread([fd = listen_fd_, on_show = std::move(on_show)] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      const bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
      char buf[16] = {};
      std::size_t got = 0;
      pollfd p{client, POLLIN, 0};
      while (same_user && got < sizeof kShowRequest - 1 && ::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::recv(client, buf + got, sizeof kShowRequest - 1 - got, 0);
        if (n <= 0) break;
        got += std::size_t(n);
      }
      ::close(client);
      if (same_user && got == sizeof kShowRequest - 1 && std::memcmp(buf, kShowRequest, got) == 0) on_show();
    }
  }).detach();
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kelvo::app
