// Name lookups against a resolver that never answers: nobody who sets a
// description or adds a candidate waits for them, and the connection comes
// up without the names.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/blocking.h"
#include "engine_fixture.h"
#include "rtc/name_lookup.h"
#include "tests/common/process_counts.h"

namespace kelvo::rtc::test {
namespace {

// Takes the resolver's port and never reads from it.
class SilentResolver {
 public:
  SilentResolver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentResolver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // Answers the next `count` queries that come (or came) with REFUSED, so
  // the lookup that sent them gives up now rather than at the resolver's
  // timeout. A lookup asks twice: for IPv4 and for IPv6 addresses.
  bool refuse(int count) {
    timeval ceiling{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &ceiling, sizeof ceiling);
    for (int i = 0; i < count; ++i) {
      unsigned char packet[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) return false;  // shorter than a header
      packet[2] |= 0x80;         // a response
      packet[3] = static_cast<unsigned char>((packet[3] & 0xF0) | 5);  // REFUSED
      if (::sendto(fd_, packet, n, 0, reinterpret_cast<sockaddr*>(&from), from_len) != n) return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(EngineTest, SilentResolverHoldsUpNoCaller) {
  ASSERT_EQ(local_resolver_error(), "");
  SilentResolver dns;
  ASSERT_TRUE(dns.bound());
  Config offer_cfg = loopback_config(5000);
  offer_cfg.timeouts.name_lookup = 3s;
  offer_cfg.ice_servers = {IceServer{{"stun:stun.silent.test:3478", "turn:turn.silent.test:3478"}, "u", "p"}};
  make_pair(offer_cfg);
  auto ch = local_channel("control");
  offerer_->on_local_candidate(forward_to(answerer_));
  answerer_->on_local_candidate(forward_to(offerer_));

  auto offer = run(offerer_->create_offer());
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(run(answerer_->set_remote_description(*offer)).ok());
  auto answer = run(answerer_->create_answer());
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(run(offerer_->set_remote_description(*answer)).ok());

  // The resolver would keep each of these waiting for 10 s.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(offerer_->set_local_description(*offer)).ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(offerer_->add_remote_candidate(CandidateInit{
                        "candidate:9 1 udp 2113937151 peer-" + std::to_string(i) + ".local 5000 typ host", "0", 0}))
                    .ok());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms) << "a caller waited for the resolver";
  ASSERT_TRUE(run(answerer_->set_local_description(*answer)).ok());

  // Gathering goes on without the servers once the lookups are given up.
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
}

awaitable<void> resolve_holding(std::shared_ptr<int> held, std::vector<std::string> hosts) {
  (void)co_await resolve_hosts(std::move(hosts), std::chrono::milliseconds(1h));
  held.reset();
}

// A lookup's wait completes on the context that awaits it: no thread of
// Asio's own starts for it, and a context destroyed while it waits takes
// the wait and its coroutine with it, so the late answer touches nothing
// that is gone.
TEST(NameLookup, WaitsStayWithTheirContext) {
  ASSERT_EQ(local_resolver_error(), "");
  blocking_pool();  // its threads are all there from here on
  const std::size_t threads = test_support::thread_count();
  {
    asio::io_context io;
    auto found = asio::co_spawn(io, resolve_hosts({"localhost"}, 30s), asio::use_future);
    io.run();
    const auto addresses = found.get();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_TRUE(addresses[0].has_value());
  }
  EXPECT_EQ(test_support::thread_count(), threads) << "threads outside the runtime started for the wait";

  SilentResolver dns;
  ASSERT_TRUE(dns.bound());
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, resolve_holding(std::move(held), {"peer.silent.test"}), asio::detached);
    doomed.poll();  // runs the coroutine into its wait
    ASSERT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "the wait kept its coroutine past its context";
  EXPECT_TRUE(dns.refuse(2));
}

}  // namespace
}  // namespace kelvo::rtc::test
