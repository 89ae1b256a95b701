// The RTP path between two engines: the answering engine takes the video
// section, decrypts what the sender writes and sends RTCP back.
#include <set>

#include "engine_fixture.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace kelvo::rtc::test {
namespace {

struct Received {
  std::map<uint16_t, std::vector<uint8_t>> rtp;  // by sequence number, plain
  std::map<uint16_t, int> copies;
  std::vector<rtcp::SenderReport> reports;
};

class MediaTest : public EngineTest {
 protected:
  void make_media_pair(bool receive_video) {
    Config answer = loopback_config(5001);
    answer.accept_video_for_test = receive_video;
    Config offer = loopback_config(5000);
    offer.report_interval = 200ms;
    make_pair(offer, answer);
    answerer_->on_rtp_for_test([this](std::vector<uint8_t> p) {
      auto seq = rtp::sequence_number(p);
      got_.update([&] {
        rx_.copies[*seq]++;
        rx_.rtp[*seq] = std::move(p);
      });
    });
    answerer_->on_rtcp_for_test([this](std::vector<uint8_t> p) {
      auto parsed = rtcp::parse(p);
      if (!parsed) return;
      got_.update([&] {
        for (auto& pkt : *parsed)
          if (auto* sr = std::get_if<rtcp::SenderReport>(&pkt)) rx_.reports.push_back(*sr);
      });
    });
  }

  static std::vector<uint8_t> packet(uint16_t seq, size_t payload = 1000) {
    std::vector<uint8_t> body(payload);
    for (size_t i = 0; i < payload; ++i) body[i] = static_cast<uint8_t>(seq + i);
    rtp::Header h;
    h.payload_type = 100;  // the sender stamps its own
    h.ssrc = 0x01020304;
    h.sequence = seq;
    h.timestamp = 9000u * seq;
    h.marker = seq % 2 == 1;
    return *rtp::serialize(h, body);
  }

  bool wait_bound(const std::shared_ptr<RtpSender>& s) {
    for (int i = 0; i < 300 && !s->bound(); ++i) std::this_thread::sleep_for(20ms);
    return s->bound();
  }

  // Reads batches until one holds a packet of type T.
  template <class T>
  std::optional<T> read_until(const std::shared_ptr<RtpSender>& s) {
    for (int i = 0; i < 20; ++i) {
      auto batch = run(s->read_rtcp());
      if (!batch) return std::nullopt;
      for (auto& p : *batch)
        if (auto* t = std::get_if<T>(&p)) return *t;
    }
    return std::nullopt;
  }

  Observed got_;
  Received rx_;
  std::vector<IceState> ice_states_;
};

TEST_F(MediaTest, RtpArrivesEncryptedStampedAndRetransmittedOnNack) {
  make_media_pair(true);
  auto sender = offerer_->add_track(TrackInfo{});
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  auto s = *sender;
  EXPECT_FALSE(offerer_->add_track(TrackInfo{})) << "one track per connection";
  auto ch = local_channel("input");
  EXPECT_EQ(*s->write(packet(1)), 0u) << "unbound before the answer";

  connect();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  ASSERT_TRUE(wait_bound(s));

  answerer_->drop_incoming_rtp_for_test(1003);
  // Make sure the drop is in place before the packet can arrive.
  std::this_thread::sleep_for(50ms);
  for (uint16_t seq = 1000; seq < 1010; ++seq) {
    auto p = packet(seq);
    auto n = s->write(p);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, p.size());
  }
  ASSERT_TRUE(got_.wait([&] { return rx_.rtp.size() == 9; })) << "nine of ten decrypt (one lost on purpose)";
  {
    std::lock_guard lock(got_.mutex());
    EXPECT_FALSE(rx_.rtp.count(1003));
    for (auto& [seq, plain] : rx_.rtp) {
      auto parsed = rtp::parse(plain);
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->header.ssrc, s->ssrc());
      EXPECT_EQ(parsed->header.payload_type, 96);
      EXPECT_EQ(parsed->header.timestamp, 9000u * seq) << "caller's timestamp kept";
      EXPECT_EQ(parsed->header.marker, seq % 2 == 1) << "caller's marker kept";
      auto want = packet(seq);
      EXPECT_TRUE(std::equal(parsed->payload.begin(), parsed->payload.end(), want.begin() + 12, want.end()));
    }
  }

  // The viewer NACKs the loss, asks for a key frame and reports a bitrate.
  std::vector<uint8_t> feedback;
  rtcp::append_rr(feedback, rtcp::ReceiverReport{0x99, {}});
  rtcp::append_nack(feedback, rtcp::Nack{0x99, s->ssrc(), {1003, 1004}});
  rtcp::append_pli(feedback, rtcp::PictureLossIndication{0x99, s->ssrc()});
  rtcp::append_remb(feedback, rtcp::Remb{0x99, 1500000, {s->ssrc()}});
  answerer_->send_rtcp_for_test(feedback);
  ASSERT_TRUE(got_.wait([&] { return rx_.rtp.count(1003) == 1; })) << "the lost packet is resent";
  auto remb = read_until<rtcp::Remb>(s);
  ASSERT_TRUE(remb);
  EXPECT_EQ(remb->bitrate, 1500000u);
  {
    std::lock_guard lock(got_.mutex());
    // 1004 arrived before; libsrtp's replay window refuses the second copy.
    EXPECT_EQ(rx_.copies[1004], 1);
    EXPECT_EQ(rx_.copies[1003], 1);
  }
  EXPECT_EQ(s->retransmitted(), 2u);

  // A second NACK for the same packet inside 100 ms is not answered again.
  std::vector<uint8_t> again;
  rtcp::append_nack(again, rtcp::Nack{0x99, s->ssrc(), {1003}});
  answerer_->send_rtcp_for_test(again);
  ASSERT_TRUE(read_until<rtcp::Nack>(s));
  EXPECT_EQ(s->retransmitted(), 2u);

  // Sender reports carry the counts of what went out.
  // (One may have gone out while the ten were being written.)
  ASSERT_TRUE(got_.wait([&] { return !rx_.reports.empty() && rx_.reports.back().packet_count == 10; }));
  {
    std::lock_guard lock(got_.mutex());
    const auto& sr = rx_.reports.back();
    EXPECT_EQ(sr.ssrc, s->ssrc());
    EXPECT_EQ(sr.packet_count, 10u);
    EXPECT_EQ(sr.octet_count, 10000u);
    EXPECT_GE(sr.rtp_timestamp, 9000u * 1009);
  }

  // The data channel shares the transport.
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  ASSERT_TRUE(ch->send_text("still here").ok());
  auto theirs = remote_channel("input");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(wait_log(theirs, [](const ChannelLog& l) { return !l.messages.empty(); }));

  // Garbage is refused without harming the stream.
  EXPECT_FALSE(s->write(std::vector<uint8_t>{0x80, 96, 0}).ok());

  ASSERT_TRUE(run(offerer_->close()).ok());
  EXPECT_FALSE(s->write(packet(2000)).ok()) << "stopped";
  EXPECT_FALSE(run(s->read_rtcp()).ok());
  EXPECT_FALSE(run(s->replace_track_with_none()).ok());
}

TEST_F(MediaTest, ReplacingTheTrackWithNoneStopsMediaOnly) {
  make_media_pair(true);
  auto s = *offerer_->add_track(TrackInfo{});
  connect();
  ASSERT_TRUE(wait_bound(s));
  EXPECT_GT(*s->write(packet(1)), 0u);
  ASSERT_TRUE(run(s->replace_track_with_none()).ok());
  EXPECT_EQ(*s->write(packet(2)), 0u);
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
}

TEST_F(MediaTest, RejectedVideoLeavesChannelsWorkingAndWritesZero) {
  make_media_pair(false);  // the answer sets the video port to 0
  auto s = *offerer_->add_track(TrackInfo{});
  auto ch = local_channel("input");
  connect();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  ASSERT_TRUE(ch->send_text("hello").ok());
  auto theirs = remote_channel("input");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(wait_log(theirs, [](const ChannelLog& l) { return !l.messages.empty(); }));
  auto n = s->write(packet(5));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(s->bound());
}

std::string field(const std::string& sdp, const std::string& prefix) {
  auto at = sdp.find(prefix);
  return at == std::string::npos ? "" : sdp.substr(at + prefix.size(), sdp.find("\r\n", at) - at - prefix.size());
}

TEST_F(MediaTest, IceRestartKeepsMediaAndChannelsFlowing) {
  make_media_pair(true);
  auto s = *offerer_->add_track(TrackInfo{});
  auto ch = local_channel("input");
  auto& ice = ice_states_;
  offerer_->on_ice_state([this](IceState st) { got_.update([&] { ice_states_.push_back(st); }); });
  connect();
  ASSERT_TRUE(wait_state(offer_states_, PeerState::Connected));
  ASSERT_TRUE(wait_bound(s));
  ASSERT_TRUE(wait_log(ch, [](const ChannelLog& l) { return l.opened; }));
  auto theirs = remote_channel("input");
  ASSERT_TRUE(theirs);
  const std::string first_answer_ufrag = [&] {
    auto again = run(answerer_->create_answer());
    return field(again->sdp, "a=ice-ufrag:");
  }();
  size_t ice_before;
  {
    std::lock_guard lock(got_.mutex());
    ice_before = ice.size();
  }

  // Media runs on a thread throughout the restart.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread media([&] {
    for (uint16_t seq = 0; !stop.load(); ++seq) {
      auto n = s->write(packet(seq, 200));
      if (n.ok() && *n > 0) written++;
      std::this_thread::sleep_for(10ms);
    }
  });

  auto offer = run(offerer_->create_offer(true));
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  EXPECT_NE(field(offer->sdp, "o=- ").find(" 2 IN IP4"), std::string::npos) << "version +1";
  ASSERT_TRUE(run(answerer_->set_remote_description(*offer)).ok());
  auto answer = run(answerer_->create_answer());
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(field(answer->sdp, "a=ice-ufrag:"), first_answer_ufrag) << "the answerer restarted too";
  auto r = run(offerer_->set_remote_description(*answer));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(run(offerer_->set_local_description(*offer)).ok());
  ASSERT_TRUE(run(answerer_->set_local_description(*answer)).ok());

  // ICE checks again and connects on the new credentials.
  EXPECT_TRUE(got_.wait([&] {
    bool checking = false;
    for (size_t i = ice_before; i < ice.size(); ++i) {
      if (ice[i] == IceState::Checking) checking = true;
      if (checking && (ice[i] == IceState::Connected || ice[i] == IceState::Completed)) return true;
    }
    return false;
  }));
  std::this_thread::sleep_for(500ms);
  const size_t before = [&] {
    std::lock_guard lock(got_.mutex());
    return rx_.rtp.size();
  }();
  ASSERT_TRUE(got_.wait([&] { return rx_.rtp.size() >= before + 20; })) << "media flows after the restart";
  stop = true;
  media.join();

  ASSERT_TRUE(ch->send_text("after restart").ok());
  ASSERT_TRUE(wait_log(theirs, [](const ChannelLog& l) {
    return !l.messages.empty() && std::string(l.messages.back().bytes.begin(), l.messages.back().bytes.end()) == "after restart";
  }));
  {
    std::lock_guard lock(got_.mutex());
    std::cout << "[ restart ] " << rx_.rtp.size() << " of " << written.load() << " packets arrived across the restart\n";
  }
  EXPECT_EQ(offerer_->state(), PeerState::Connected);
  EXPECT_EQ(answerer_->state(), PeerState::Connected);
  EXPECT_TRUE(std::find(offer_states_.begin(), offer_states_.end(), PeerState::Failed) == offer_states_.end());
  // Only the offering side restarts.
  EXPECT_FALSE(run(answerer_->create_offer(true)).ok());
}

TEST_F(MediaTest, TracksAreCheckedWhenAdded) {
  make_media_pair(false);
  TrackInfo audio;
  audio.mime = "audio/opus";
  EXPECT_FALSE(offerer_->add_track(audio));
  TrackInfo clock;
  clock.clock = 48000;
  EXPECT_FALSE(offerer_->add_track(clock));
}

}  // namespace
}  // namespace kelvo::rtc::test
