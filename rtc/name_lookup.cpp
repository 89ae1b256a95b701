#include "rtc/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

#include <boost/asio/experimental/parallel_group.hpp>

#include "common/async_queue.h"
#include "common/blocking.h"

namespace kelvo::rtc {

using Addresses = std::vector<std::optional<std::string>>;

std::optional<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  // Prefer IPv4: the host's other addresses are rarely routable for both.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char ip[INET6_ADDRSTRLEN] = {};
  const void* addr = pick->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  inet_ntop(pick->ai_family, addr, ip, sizeof ip);
  freeaddrinfo(res);
  return std::string(ip);
}

awaitable<Addresses> resolve_hosts(std::vector<std::string> hosts, std::chrono::milliseconds limit) {
  Addresses out(hosts.size());
  if (hosts.empty()) co_return out;
  using Answer = std::pair<size_t, std::optional<std::string>>;
  auto queue = make_async_queue<Answer>();
  QueueSender<Answer> sender = std::move(queue.first);
  QueueReceiver<Answer> answers = std::move(queue.second);
  for (size_t i = 0; i < hosts.size(); ++i) {
    asio::post(blocking_pool(), [sender, i, host = std::move(hosts[i])]() mutable {
      sender.send({i, resolve_host(host)});  // nobody listens any more after the limit
    });
  }
  sender = {};
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  for (size_t left = out.size(); left > 0; --left) {
    auto [order, recv_error, answer, timer_error] =
        co_await asio::experimental::make_parallel_group(
            answers.async_recv(asio::bind_executor(executor, asio::deferred)), deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0 || recv_error || !answer) break;  // the limit passed
    out[answer->first] = std::move(answer->second);
  }
  co_return out;
}

}  // namespace kelvo::rtc
