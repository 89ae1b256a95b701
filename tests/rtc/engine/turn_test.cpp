// Both engines relay-only through coturn on 127.0.0.1: gathering allocates
// on the TURN server, and channels and media cross it.
#include <openssl/rand.h>
#include <unistd.h>

#include <filesystem>

#include "engine_fixture.h"
#include "tests/support/process/line_child.h"

namespace kelvo::rtc::test {
namespace {

constexpr uint16_t kTurnPort = 3478;

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class TurnTest : public EngineTest {
 protected:
  void start_turn() {
    ASSERT_EQ(access("/usr/bin/turnserver", X_OK), 0) << "coturn is not installed (scripts/deps.d/rtc.txt)";
    char dir[] = "/tmp/kelvo-turn-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    user_ = "kelvo";
    password_ = random_hex(16);
    kelvo::test::LineChildOptions in_dir;
    in_dir.cwd = dir_;
    turn_ = std::make_unique<kelvo::test::LineChild>(
        std::vector<std::string>{"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                 "--listening-port=" + std::to_string(kTurnPort), "--allow-loopback-peers",
                                 "--lt-cred-mech", "--user=" + user_ + ":" + password_, "--realm=kelvo.test",
                                 "--no-tls", "--no-dtls", "--no-cli", "--min-port=49152", "--max-port=49300",
                                 "--no-stdout-log", "--simple-log", "--log-file=" + dir_ + "/turn.log",
                                 "--pidfile=" + dir_ + "/turn.pid"},
        in_dir);
    ASSERT_TRUE(turn_->started());
    // A late listener costs only an Allocate retransmission.
    std::this_thread::sleep_for(300ms);
  }

  void TearDown() override {
    EngineTest::TearDown();
    turn_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  Config relay_config(uint16_t sctp_port) {
    Config c = loopback_config(sctp_port);
    c.relay_only = true;
    c.ice_servers = {IceServer{{"turn:127.0.0.1:" + std::to_string(kTurnPort) + "?transport=udp"}, user_, password_}};
    c.timeouts.silence = 1000ms;
    return c;
  }

  std::unique_ptr<kelvo::test::LineChild> turn_;
  std::string dir_, user_, password_;
};

TEST_F(TurnTest, RelayOnlyPeersConnectThroughTheRelayAndNoticeItGoing) {
  start_turn();
  if (HasFatalFailure()) return;
  make_pair(relay_config(5000), relay_config(5001));
  auto ch = local_channel("input");
  connect();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected, 20s));
  ASSERT_TRUE(wait_state(answer_states_, PeerState::Connected, 20s));
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  ASSERT_TRUE(ch->send_text("via the relay").ok());
  auto theirs = remote_channel("input");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(wait_log(theirs, [](const ChannelLog& l) { return !l.messages.empty(); }));

  // Every datagram crossed the relay: without it the peers hear nothing.
  turn_.reset();
  EXPECT_TRUE(wait_state(offer_states_, PeerState::Disconnected, 10s));
}

}  // namespace
}  // namespace kelvo::rtc::test
