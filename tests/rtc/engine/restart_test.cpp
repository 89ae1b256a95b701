// ICE restarts between two engines, in the orders and timings a real
// session produces: the browser's order (our offer set locally before its
// answer comes back), a restart long after the first candidates were all
// in, and a second restart offered before the first one was answered.
#include "engine_fixture.h"

namespace kelvo::rtc::test {
namespace {

struct RestartCase {
  std::string name;
  int offers = 1;            // restart offers sent before any answer is applied
  bool local_first = true;   // set_local_description before the answer arrives
  bool late = false;         // after the peer's end of candidates was assumed
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartTest : public EngineTest, public ::testing::WithParamInterface<RestartCase> {
 protected:
  // A connected pair with one open channel; the offerer's ICE states are
  // recorded from here on.
  void connect_pair(Config offer_cfg, Config answer_cfg) {
    make_pair(offer_cfg, answer_cfg);
    offerer_->on_ice_state([this](IceState s) { seen_.update([&] { ice_.push_back(s); }); });
    ch_ = local_channel("control");
    connect();
    ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
    ASSERT_TRUE(wait_log(ch_, [](const ChannelLog& l) { return l.opened; }));
    theirs_ = remote_channel("control");
    ASSERT_TRUE(theirs_);
    // From here on the offerer's candidates are counted on their way over.
    std::weak_ptr<PeerConnection> to = answerer_;
    offerer_->on_local_candidate([this, to](std::optional<CandidateInit> c) { return count_and_forward(to, std::move(c)); });
  }

  awaitable<void> count_and_forward(std::weak_ptr<PeerConnection> to, std::optional<CandidateInit> c) {
    seen_.update([&] { c ? ++candidates_ : ++ends_; });
    auto peer = to.lock();
    if (!peer) co_return;
    CandidateInit init = c ? *c : CandidateInit{};
    (void)co_await peer->add_remote_candidate(std::move(init));
  }

  std::pair<int, int> candidates_sent() {
    std::lock_guard lock(seen_.mutex());
    return {candidates_, ends_};
  }

  size_t ice_mark() {
    std::lock_guard lock(seen_.mutex());
    return ice_.size();
  }

  // ICE checked again after `mark` and connected on the new credentials.
  bool reconnected_after(size_t mark) {
    return seen_.wait([&] {
      bool checking = false;
      for (size_t i = mark; i < ice_.size(); ++i) {
        if (ice_[i] == IceState::Checking) checking = true;
        if (checking && (ice_[i] == IceState::Connected || ice_[i] == IceState::Completed)) return true;
      }
      return false;
    });
  }

  static std::string last_text(const ChannelLog& l) {
    return l.messages.empty() ? "" : std::string(l.messages.back().bytes.begin(), l.messages.back().bytes.end());
  }

  std::vector<IceState> ice_;
  int candidates_ = 0;  // the offerer's, after the first connection
  int ends_ = 0;
  std::shared_ptr<DataChannel> ch_;
  std::shared_ptr<DataChannel> theirs_;
};

TEST_P(RestartTest, EveryAnswerIsTakenAndIceReconnects) {
  const RestartCase& c = GetParam();
  Config offer_cfg = loopback_config(5000);
  Config answer_cfg = loopback_config(5001);
  if (c.late) offer_cfg.timeouts.trickle_end = answer_cfg.timeouts.trickle_end = 200ms;
  connect_pair(offer_cfg, answer_cfg);
  if (HasFatalFailure()) return;
  if (c.late) std::this_thread::sleep_for(1s);  // both ends have called the peer's candidates complete
  const size_t mark = ice_mark();

  // Our offers, each answered by the peer in turn, as signalling delivers them.
  std::vector<Description> offers, answers;
  for (int i = 0; i < c.offers; ++i) {
    auto offer = run(offerer_->create_offer(true));
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    if (c.local_first) {
      ASSERT_TRUE(run(offerer_->set_local_description(*offer)).ok());
    }
    offers.push_back(*offer);
  }
  for (const Description& offer : offers) {
    ASSERT_TRUE(run(answerer_->set_remote_description(offer)).ok());
    auto answer = run(answerer_->create_answer());
    ASSERT_TRUE(answer.ok());
    ASSERT_TRUE(run(answerer_->set_local_description(*answer)).ok());
    answers.push_back(*answer);
  }
  // Our candidates go out again only once the peer has answered: sent
  // earlier, they could reach a browser before the offer and be dropped
  // with its old ICE generation.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(candidates_sent(), std::make_pair(0, 0)) << "candidates announced before the restart was answered";
  for (size_t i = 0; i < answers.size(); ++i) {
    auto r = run(offerer_->set_remote_description(answers[i]));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  if (!c.local_first) {
    for (const Description& offer : offers) ASSERT_TRUE(run(offerer_->set_local_description(offer)).ok());
  }
  // Once per answer.
  EXPECT_TRUE(seen_.wait([&] { return candidates_ > 0 && ends_ == static_cast<int>(answers.size()); }))
      << "our candidates were not announced again";

  EXPECT_TRUE(reconnected_after(mark)) << "ICE did not connect again on the last credentials";
  ASSERT_TRUE(ch_->send_text("after restart").ok());
  ASSERT_TRUE(wait_log(theirs_, [](const ChannelLog& l) { return last_text(l) == "after restart"; }));
  ASSERT_TRUE(theirs_->send_text("back").ok());
  ASSERT_TRUE(wait_log(ch_, [](const ChannelLog& l) { return last_text(l) == "back"; }));
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
  EXPECT_EQ(answerer_->state(), PeerState::Connected);
  {
    std::lock_guard lock(seen_.mutex());
    EXPECT_TRUE(std::find(offer_states_.begin(), offer_states_.end(), PeerState::Failed) == offer_states_.end());
  }

  // Every offer has had its answer: one more is a stray and is refused.
  auto again = run(offerer_->set_remote_description(answers.back()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "a remote description is already set");
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
}

// A restart offer the viewer never answers must not hold back the next
// restart's candidates; an old answer replayed later is refused and leaves
// the credentials in use alone.
TEST_F(RestartTest, UnansweredOfferAndReplayedAnswerLeaveLaterRestartsWorking) {
  connect_pair(loopback_config(5000), loopback_config(5001));
  if (HasFatalFailure()) return;

  auto restart = [&](bool answered) -> std::optional<Description> {
    auto offer = run(offerer_->create_offer(true));
    EXPECT_TRUE(offer.ok());
    if (!offer.ok()) return std::nullopt;
    EXPECT_TRUE(run(offerer_->set_local_description(*offer)).ok());
    if (!answered) return std::nullopt;
    EXPECT_TRUE(run(answerer_->set_remote_description(*offer)).ok());
    auto answer = run(answerer_->create_answer());
    EXPECT_TRUE(answer.ok());
    if (!answer.ok()) return std::nullopt;
    EXPECT_TRUE(run(answerer_->set_local_description(*answer)).ok());
    auto applied = run(offerer_->set_remote_description(*answer));
    EXPECT_TRUE(applied.ok()) << applied.error().message();
    return *answer;
  };
  auto exchange = [&](const std::string& text) {
    ASSERT_TRUE(ch_->send_text(text).ok());
    ASSERT_TRUE(wait_log(theirs_, [&](const ChannelLog& l) { return last_text(l) == text; }));
  };

  size_t mark = ice_mark();
  (void)restart(false);  // lost on the way
  std::optional<Description> second = restart(true);
  ASSERT_TRUE(second);
  EXPECT_TRUE(seen_.wait([&] { return candidates_ > 0 && ends_ == 1; })) << "candidates held back by the lost offer";
  EXPECT_TRUE(reconnected_after(mark));
  exchange("after the second restart");

  mark = ice_mark();
  ASSERT_TRUE(restart(true));
  EXPECT_TRUE(seen_.wait([&] { return ends_ == 2; })) << "a later restart did not announce our candidates";
  EXPECT_TRUE(reconnected_after(mark));

  // The lost offer still counts as outstanding when the old answer comes back.
  auto stale = run(offerer_->set_remote_description(*second));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "stale answer: its ICE credentials were answered before");
  std::this_thread::sleep_for(300ms);
  exchange("after the stale answer");
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RestartTest,
    ::testing::Values(RestartCase{"LocalDescriptionFirst", 1, true, false},
                      RestartCase{"AnswerBeforeLocalDescription", 1, false, false},
                      RestartCase{"LongAfterTheCandidatesWereIn", 1, true, true},
                      RestartCase{"SecondOfferBeforeTheFirstAnswer", 2, true, false},
                      RestartCase{"SecondOfferLongAfterTheCandidatesWereIn", 2, true, true}),
    [](const ::testing::TestParamInfo<RestartCase>& i) { return i.param.name; });

}  // namespace
}  // namespace kelvo::rtc::test
