// Name lookups against a resolver that never answers: nobody who sets a
// description or adds a candidate waits for them, and the connection comes
// up without the names.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_fixture.h"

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

}  // namespace
}  // namespace kelvo::rtc::test
