#include "engine_fixture.h"

namespace kelvo::rtc::test {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

class MessagesTest : public EngineTest {
 protected:
  void open_files_channel() {
    make_pair();
    mine_ = local_channel("files");
    connect();
    ASSERT_TRUE(wait_log(mine_, [](const ChannelLog& l) { return l.opened; }));
    theirs_ = remote_channel("files");
    ASSERT_TRUE(theirs_);
  }
  std::shared_ptr<DataChannel> mine_;
  std::shared_ptr<DataChannel> theirs_;
};

TEST_F(MessagesTest, EverySizeBothWaysArrivesWholeAndInOrder) {
  open_files_channel();
  // The files channel's sizes, the SCTP fragment boundaries and the largest message.
  const std::vector<size_t> sizes = {0, 1, 1163, 1164, 15999, 16005, 65536, 262144, 1048617};
  std::vector<Message> sent;
  for (size_t i = 0; i < sizes.size(); ++i) {
    for (bool text : {false, true}) {
      Message m{pattern(sizes[i], static_cast<uint8_t>(i)), text};
      if (text) std::fill(m.bytes.begin(), m.bytes.end(), 'x');
      sent.push_back(m);
    }
  }
  for (auto [from, to] : {std::pair{mine_, theirs_}, std::pair{theirs_, mine_}}) {
    for (const Message& m : sent) {
      auto r = m.is_text ? from->send_text(std::string(m.bytes.begin(), m.bytes.end())) : from->send_binary(m.bytes);
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    ASSERT_TRUE(wait_log(to, [&](const ChannelLog& l) { return l.messages.size() >= sent.size(); }, 30s));
    const auto got = log_of(to).messages;
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].is_text, sent[i].is_text);
      EXPECT_EQ(got[i].bytes.size(), sent[i].bytes.size());
      EXPECT_TRUE(got[i].bytes == sent[i].bytes);
    }
  }
}

TEST_F(MessagesTest, OrderedChannelKeepsOrderUnderLoad) {
  open_files_channel();
  constexpr uint32_t kCount = 2000;
  for (uint32_t i = 0; i < kCount; ++i) {
    // Mixed sizes so that small messages overtake nothing.
    std::vector<uint8_t> m(4 + (i % 7 == 0 ? 20000 : i % 300));
    std::memcpy(m.data(), &i, 4);
    ASSERT_TRUE(mine_->send_binary(m).ok());
  }
  ASSERT_TRUE(wait_log(theirs_, [](const ChannelLog& l) { return l.messages.size() >= kCount; }, 30s));
  const auto got = log_of(theirs_).messages;
  for (uint32_t i = 0; i < kCount; ++i) {
    uint32_t seq = 0;
    std::memcpy(&seq, got[i].bytes.data(), 4);
    ASSERT_EQ(seq, i);
  }
}

TEST_F(MessagesTest, BufferedAmountRisesWithSendsAndFallsAsAcknowledged) {
  open_files_channel();
  EXPECT_EQ(mine_->buffered_amount(), 0u);
  constexpr size_t kChunk = 15999;
  constexpr size_t kCount = 64;  // about 1 MB in flight
  for (size_t i = 0; i < kCount; ++i) ASSERT_TRUE(mine_->send_binary(pattern(kChunk, 1)).ok());
  const uint64_t right_after = mine_->buffered_amount();
  EXPECT_GT(right_after, 0u);
  EXPECT_LE(right_after, kChunk * kCount);
  // It only falls, and reaches 0 once the peer has acknowledged everything.
  uint64_t last = right_after;
  bool monotonic = true;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (mine_->buffered_amount() != 0 && std::chrono::steady_clock::now() < deadline) {
    const uint64_t now = mine_->buffered_amount();
    monotonic &= now <= last;
    last = now;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(mine_->buffered_amount(), 0u);
  ASSERT_TRUE(wait_log(theirs_, [](const ChannelLog& l) { return l.messages.size() >= kCount; }));
  // The other direction's accounting is separate.
  EXPECT_EQ(theirs_->buffered_amount(), 0u);
}

TEST_F(MessagesTest, HandlerIsAwaitedBeforeTheNextMessage) {
  make_pair();
  auto mine = local_channel("input");
  connect();
  ASSERT_TRUE(wait_log(mine, [](const ChannelLog& l) { return l.opened; }));
  auto theirs = remote_channel("input");
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
  theirs->on_message([&](Message) -> awaitable<void> {
    if (running.fetch_add(1) != 0) overlapped = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    co_await t.async_wait(asio::use_awaitable);
    running.fetch_sub(1);
    done.fetch_add(1);
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(mine->send_text("k").ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 20);
  EXPECT_FALSE(overlapped.load());
}

// A handler that falls behind: the messages waiting for it stay bounded,
// the peer is held back meanwhile, and nothing is lost or reordered.
TEST_F(MessagesTest, SlowHandlerHoldsThePeerBackInsteadOfQueueingWithoutBound) {
  open_files_channel();
  std::atomic<bool> release{false};
  std::atomic<int> got{0};
  std::atomic<bool> in_order{true};
  std::atomic<uint64_t> peak{0};
  DataChannel* raw = theirs_.get();
  theirs_->on_message([&, raw](Message m) -> awaitable<void> {
    for (uint64_t seen = peak.load(), now = raw->inbound_queued(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release.load()) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (m.bytes.empty() || m.bytes[0] != static_cast<uint8_t>(got.load())) in_order = false;
    got.fetch_add(1);
  });
  constexpr int kMessages = 24;
  for (int i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> mib(1 << 20, static_cast<uint8_t>(i));
    ASSERT_TRUE(mine_->send_binary(mib).ok());
  }
  std::this_thread::sleep_for(1500ms);
  const uint64_t bound = DataChannel::kMaxInbound + (1 << 20) + DataChannel::kInboundMessageCost;
  EXPECT_LE(theirs_->inbound_queued(), bound);
  EXPECT_GT(mine_->buffered_amount(), 0u) << "the sender was not held back";

  release = true;
  // A message leaves the inbound count once its handler has returned, a
  // moment after the handler's last step: wait for both.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while ((got.load() < kMessages || theirs_->inbound_queued() != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got.load(), kMessages);
  EXPECT_TRUE(in_order.load());
  EXPECT_LE(peak.load(), bound);
  EXPECT_EQ(theirs_->inbound_queued(), 0u);
}

}  // namespace
}  // namespace kelvo::rtc::test

namespace kelvo::rtc::test {
namespace {

TEST_F(EngineTest, PartiallyReliableChannelGivesUpWhileReliableOneRetransmits) {
  make_pair();
  DataChannelInit video;
  video.ordered = false;
  video.max_packet_life_time = 200;
  auto lossy = local_channel("video", video);
  auto files = local_channel("files");
  connect();
  ASSERT_TRUE(wait_log(lossy, [](const ChannelLog& l) { return l.opened; }));
  ASSERT_TRUE(wait_log(files, [](const ChannelLog& l) { return l.opened; }));
  auto their_video = remote_channel("video");
  auto their_files = remote_channel("files");
  // Let the OPEN be acknowledged so the video channel really goes unordered.
  ASSERT_TRUE(lossy->send_text("warm-up").ok());
  ASSERT_TRUE(wait_log(their_video, [](const ChannelLog& l) { return l.messages.size() == 1; }));

  offerer_->drop_outgoing_for_test(true);
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(lossy->send_binary(std::vector<uint8_t>(16005, static_cast<uint8_t>(i))).ok());
    ASSERT_TRUE(files->send_binary(std::vector<uint8_t>(15999, static_cast<uint8_t>(i))).ok());
  }
  EXPECT_GT(lossy->buffered_amount(), 0u);
  std::this_thread::sleep_for(1500ms);  // far past the 200 ms lifetime
  offerer_->drop_outgoing_for_test(false);

  // Abandoned messages leave the buffered amount too, and the reliable
  // channel delivers everything once the path is back.
  ASSERT_TRUE(wait_log(their_files, [](const ChannelLog& l) { return l.messages.size() == kCount; }, 30s));
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while ((lossy->buffered_amount() != 0 || files->buffered_amount() != 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lossy->buffered_amount(), 0u);
  EXPECT_EQ(files->buffered_amount(), 0u);
  EXPECT_LT(log_of(their_video).messages.size(), size_t{1 + kCount});
  // And the lossy channel still works afterwards.
  ASSERT_TRUE(lossy->send_text("after").ok());
  ASSERT_TRUE(wait_log(their_video, [](const ChannelLog& l) {
    return !l.messages.empty() && std::string(l.messages.back().bytes.begin(), l.messages.back().bytes.end()) == "after";
  }));
}

}  // namespace
}  // namespace kelvo::rtc::test

namespace kelvo::rtc::test {
namespace {

TEST_F(MessagesTest, LargestAllowedMessageGoesThrough) {
  open_files_channel();
  // The answerer allows 4 MiB; exactly that must not be refused silently.
  std::vector<uint8_t> big(PeerConnection::kMaxReceiveMessage, 0x42);
  ASSERT_TRUE(mine_->send_binary(big).ok());
  ASSERT_TRUE(mine_->send_text("after").ok());
  ASSERT_TRUE(wait_log(theirs_, [](const ChannelLog& l) { return l.messages.size() == 2; }, 30s));
  EXPECT_EQ(log_of(theirs_).messages[0].bytes.size(), big.size());
}

}  // namespace
}  // namespace kelvo::rtc::test
