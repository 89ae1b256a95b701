#include "agent/program/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "agent/webrtc_peer/session_signals.h"
#include "tests/agent/base/signaling/runtime.h"

namespace kelvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

awaitable<void> read_then_signal(int fd, BridgeInputs inputs, std::shared_ptr<std::promise<void>> done) {
  co_await read_bridge_commands_from(fd, std::move(inputs));
  done->set_value();
}

// The reader on a pipe: `input` is written whole, then the pipe is closed and
// the reader must end by itself.
class Bridge : public ::testing::Test {
 protected:
  void read_all(const std::string& input, BridgeInputs inputs) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    rt.spawn(read_then_signal(fds[0], std::move(inputs), done));
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + written, input.size() - written);
      ASSERT_GT(n, 0);
      written += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the reader ends at the end of its input";
    ::close(fds[0]);
  }

  Runtime rt;
};

// Per session id: approved, denied, or still waiting (nullopt).
using Outcomes = std::map<std::string, std::optional<bool>>;

TEST_F(Bridge, ApprovalsReachExactlyTheNamedWaitingSession) {
  struct Case {
    std::string input;
    Outcomes want;  // for the waiting sessions "s1", " s1" and "s2"
  } cases[] = {
      {"  TQ_APPROVE s1  \n", {{"s1", true}, {" s1", {}}, {"s2", {}}}},
      {"TQ_DENY s1\n", {{"s1", false}, {" s1", {}}, {"s2", {}}}},
      {"TQ_APPROVE s1\r\n", {{"s1", true}, {" s1", {}}, {"s2", {}}}},
      // The rest after the first blank is the id as it stands.
      {"TQ_APPROVE  s1\n", {{"s1", {}}, {" s1", true}, {"s2", {}}}},
      {"\xE3\x80\x80TQ_APPROVE s2\xE2\x80\x83\n", {{"s1", {}}, {" s1", {}}, {"s2", true}}},  // U+3000, U+2003
      {"TQ_APPROVE s9\n", {{"s1", {}}, {" s1", {}}, {"s2", {}}}},
      {"TQ_APPROVE\n", {{"s1", {}}, {" s1", {}}, {"s2", {}}}},
      {"TQ_APPROVE\ts1\n", {{"s1", {}}, {" s1", {}}, {"s2", {}}}},
      {"tq_approve s1\n", {{"s1", {}}, {" s1", {}}, {"s2", {}}}},
      {"TQ_APPROVEX s1\n", {{"s1", {}}, {" s1", {}}, {"s2", {}}}},
      // A line that is not UTF-8 is skipped; the reader goes on.
      {"TQ_APPROVE s1\xFF\nTQ_DENY s2\n", {{"s1", {}}, {" s1", {}}, {"s2", false}}},
      // The last line counts even without its line feed.
      {"TQ_APPROVE s2", {{"s1", {}}, {" s1", {}}, {"s2", true}}},
      // A decision is delivered once; the entry is gone afterwards.
      {"TQ_DENY s1\nTQ_APPROVE s1\n", {{"s1", false}, {" s1", {}}, {"s2", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    auto approvals = std::make_shared<PendingApprovals>();
    std::map<std::string, OneshotReceiver<bool>> waiting;
    for (const auto& id : {"s1", " s1", "s2"}) {
      auto [tx, rx] = make_oneshot<bool>();
      rt.run(approvals->insert(id, std::move(tx)));
      waiting.emplace(id, std::move(rx));
    }
    read_all(c.input, BridgeInputs{approvals, {}});
    for (auto& [id, rx] : waiting) {
      EXPECT_EQ(rx.is_settled(), c.want.at(id).has_value()) << "session '" << id << "'";
      if (c.want.at(id)) {
        EXPECT_EQ(rx.try_get(), c.want.at(id)) << "session '" << id << "'";
      }
    }
  }
}

TEST_F(Bridge, EndSessionAndHostChat) {
  const std::string long_text(20'000, 'y');
  struct Case {
    std::string input;
    int end_messages;
    std::vector<std::string> chats;
  } cases[] = {
      {"TQ_END_SESSION\n", 1, {}},
      {" TQ_END_SESSION \r\n", 1, {}},
      {"TQ_END_SESSION now\n", 0, {}},
      {"TQ_END_SESSION\nTQ_END_SESSION\n", 2, {}},
      {R"(TQ_CHAT_SEND {"text":"hi there"})"
       "\n",
       0,
       {"hi there"}},
      {R"(TQ_CHAT_SEND   {"x":1,"text":"caf\u00e9"}  )"
       "\n",
       0,
       {"caf\xC3\xA9"}},
      {"TQ_CHAT_SEND hello\n", 0, {}},
      {R"(TQ_CHAT_SEND {"text":5})"
       "\n",
       0,
       {}},
      {R"(TQ_CHAT_SEND {"text":"a"} trailing)"
       "\n",
       0,
       {}},
      {R"(TQ_CHAT_SEND ["text"])"
       "\n",
       0,
       {}},
      {"TQ_CHAT_SEND\n", 0, {}},
      // Longer than the read buffer: read whole.
      {"TQ_CHAT_SEND {\"text\":\"" + long_text + "\"}\n", 0, {long_text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 60)));
    auto ends = end_session_broadcast().subscribe();
    auto chats = host_chat_broadcast().subscribe();
    read_all(c.input, BridgeInputs{std::make_shared<PendingApprovals>(), {}});
    int end_count = 0;
    while (ends.try_recv().ok()) ++end_count;
    EXPECT_EQ(end_count, c.end_messages);
    std::vector<std::string> got;
    for (auto r = chats.try_recv(); r.ok(); r = chats.try_recv()) got.push_back(*r.value);
    EXPECT_EQ(got, c.chats);
  }
}

TEST_F(Bridge, MaydayCommandsGoOnlyWhereAChannelWasGiven) {
  const std::string commands =
      "TQ_MAYDAY_ROTATE\nTQ_MAYDAY_REVOKE\n"
      R"(TQ_MAYDAY_DECISION {"requestId":"r"})"
      "\nTQ_MAYDAY_ROTATE please\n";

  // Run mode: no channel, no flag. Nothing happens, and the end of input is
  // just the end of the reader.
  read_all(commands, BridgeInputs{std::make_shared<PendingApprovals>(), {}});

  // MAYDAY mode.
  auto [tx, rx] = make_async_queue<MaydayControl>();
  std::vector<std::string> events;  // in the order the reader caused them
  std::mutex mu;
  BridgeInputs inputs{std::make_shared<PendingApprovals>(), {}};
  inputs.mayday.commands = tx;
  inputs.mayday.local_stop = [&] {
    std::lock_guard lock(mu);
    events.push_back("stop");
  };
  inputs.mayday.decision = [&](std::string_view text) {
    std::lock_guard lock(mu);
    events.push_back("decision " + std::string(text));
  };
  tx = {};
  read_all(commands, std::move(inputs));

  std::vector<MaydayControl> sent;
  while (auto c = rx.try_recv()) sent.push_back(*c);
  // Rotate; Revoke for the line; Revoke for the end of input.
  EXPECT_EQ(sent, (std::vector<MaydayControl>{MaydayControl::Rotate, MaydayControl::Revoke, MaydayControl::Revoke}));
  EXPECT_EQ(events, (std::vector<std::string>{"stop", R"(decision {"requestId":"r"})", "stop"}));
  EXPECT_TRUE(rx.is_closed()) << "the reader let go of its sender";
}

// A long line arriving in many reads is searched once, not again on every
// read (a 32 MB line cost seconds of CPU that way).
TEST(BridgeLines, EachByteIsSearchedOnceAcrossReads) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  const auto take = [&](std::string line) { lines.push_back(std::move(line)); };
  const std::string piece(8 * 1024, 'x');
  constexpr std::size_t kReads = 512;
  for (std::size_t i = 0; i < kReads; ++i) splitter.feed(piece, take);
  splitter.feed("\nTQ_END_SESSION\r\nTQ_", take);
  splitter.feed("DENY a\n\nlast", take);

  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(kReads * piece.size(), 'x'));
  EXPECT_EQ(lines[1], "TQ_END_SESSION\r");
  EXPECT_EQ(lines[2], "TQ_DENY a");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(splitter.rest(), "last");
  EXPECT_EQ(splitter.bytes_scanned(), kReads * piece.size() + 19 + 13);
}

TEST(BridgeTrim, UnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0x\xC2\x85", "x"},                  // U+00A0, U+0085
      {"\xE2\x80\xA8 a b \xE2\x80\xAF", "a b"},    // U+2028, U+202F
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},    // U+200B is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelvo::agent
