#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "rtc/srtp_transport.h"

namespace kelvo::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

Bytes rtp(uint16_t seq, size_t payload = 100) {
  Bytes p = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44};
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 7));
  return p;
}

// A receiver report with no blocks, SSRC 0x55667788.
Bytes rtcp_rr() { return {0x80, 201, 0, 1, 0x55, 0x66, 0x77, 0x88}; }

struct KeyCase {
  SrtpProfile profile;
  size_t exporter;
  size_t salt;
};

class SrtpProfiles : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SrtpProfiles, ExporterBytesSplitPerRole) {
  const auto [profile, exporter, salt] = GetParam();
  ASSERT_EQ(srtp_exporter_length(profile), exporter);
  const Bytes ex = counting(exporter);
  auto client = split_srtp_keys(profile, ex, true);
  auto server = split_srtp_keys(profile, ex, false);
  ASSERT_TRUE(client && server);
  // client key | server key | client salt | server salt
  Bytes client_half = counting(16, 0);
  Bytes c_salt = counting(salt, 32);
  client_half.insert(client_half.end(), c_salt.begin(), c_salt.end());
  Bytes server_half = counting(16, 16);
  Bytes s_salt = counting(salt, static_cast<uint8_t>(32 + salt));
  server_half.insert(server_half.end(), s_salt.begin(), s_salt.end());
  EXPECT_EQ(client->tx, client_half);
  EXPECT_EQ(client->rx, server_half);
  EXPECT_EQ(server->tx, server_half);
  EXPECT_EQ(server->rx, client_half);
  EXPECT_FALSE(split_srtp_keys(profile, counting(exporter - 1), true));
}

TEST_P(SrtpProfiles, OneRoleProtectsWhatTheOtherUnprotects) {
  const auto [profile, exporter, salt] = GetParam();
  const Bytes ex = counting(exporter, 9);
  auto a = SrtpTransport::create(profile, *split_srtp_keys(profile, ex, true));
  auto b = SrtpTransport::create(profile, *split_srtp_keys(profile, ex, false));
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());

  const Bytes plain = rtp(1000);
  Bytes wire = plain;
  ASSERT_TRUE((*a)->protect_rtp(wire));
  EXPECT_EQ(wire.size(), plain.size() + (profile == SrtpProfile::AeadAes128Gcm ? 16 : 10));
  EXPECT_NE(Bytes(wire.begin() + 12, wire.begin() + 40), Bytes(plain.begin() + 12, plain.begin() + 40));
  Bytes got = wire;
  ASSERT_TRUE((*b)->unprotect_rtp(got));
  EXPECT_EQ(got, plain);

  // Protecting a sequence number twice is refused as a replay, which is
  // why retransmits resend the stored protected bytes.
  Bytes again = plain;
  EXPECT_FALSE((*a)->protect_rtp(again));
  EXPECT_EQ(again, plain) << "left as given on error";

  Bytes report = rtcp_rr();
  ASSERT_TRUE((*b)->protect_rtcp(report));
  EXPECT_EQ(classify_datagram(report), DatagramKind::Rtcp);
  ASSERT_TRUE((*a)->unprotect_rtcp(report));
  EXPECT_EQ(report, rtcp_rr());
}

INSTANTIATE_TEST_SUITE_P(Both, SrtpProfiles,
                         ::testing::Values(KeyCase{SrtpProfile::Aes128CmSha1_80, 60, 14},
                                           KeyCase{SrtpProfile::AeadAes128Gcm, 56, 12}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           return info.param.profile == SrtpProfile::AeadAes128Gcm ? "AeadAes128Gcm" : "Aes128CmSha1_80";
                         });

TEST(SrtpTransport, RejectsTamperingWrongKeysAndTheOwnDirection) {
  const auto p = SrtpProfile::AeadAes128Gcm;
  const Bytes ex = counting(56);
  auto a = SrtpTransport::create(p, *split_srtp_keys(p, ex, true));
  auto b = SrtpTransport::create(p, *split_srtp_keys(p, ex, false));
  auto stranger = SrtpTransport::create(p, *split_srtp_keys(p, counting(56, 1), false));
  ASSERT_TRUE(a && b && stranger);

  Bytes wire = rtp(7);
  ASSERT_TRUE((*a)->protect_rtp(wire));
  Bytes tampered = wire;
  tampered[20] ^= 1;
  EXPECT_FALSE((*b)->unprotect_rtp(tampered));
  Bytes other = wire;
  EXPECT_FALSE((*stranger)->unprotect_rtp(other));
  Bytes own = wire;
  EXPECT_FALSE((*a)->unprotect_rtp(own)) << "our rx key is the peer's, not ours";
  Bytes ok = wire;
  EXPECT_TRUE((*b)->unprotect_rtp(ok));
  Bytes replay = wire;
  EXPECT_FALSE((*b)->unprotect_rtp(replay)) << "replayed packet";

  Bytes truncated = {0x80, 201, 0};
  EXPECT_FALSE((*b)->unprotect_rtcp(truncated));

  EXPECT_FALSE(SrtpTransport::create(p, SrtpKeys{Bytes(28), Bytes(27)}));
  EXPECT_TRUE(srtp_profile_from_name("SRTP_AEAD_AES_128_GCM"));
  EXPECT_FALSE(srtp_profile_from_name("SRTP_NULL_SHA1_80"));
}

// A peer sending SRTCP from ever new SSRCs: after a few, packets from a new
// SSRC are dropped before decryption and leave no receive state behind,
// while the SSRCs already seen keep working.
TEST(SrtpTransport, SrtcpFromEndlessNewSsrcsCreatesNoReceiveState) {
  const auto p = SrtpProfile::AeadAes128Gcm;
  const Bytes ex = counting(56);
  auto viewer = SrtpTransport::create(p, *split_srtp_keys(p, ex, true));
  auto agent = SrtpTransport::create(p, *split_srtp_keys(p, ex, false));
  ASSERT_TRUE(viewer && agent);
  const auto report_from = [](uint32_t ssrc) {
    Bytes r = rtcp_rr();
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return r;
  };

  constexpr uint32_t kFlood = 2000;
  size_t accepted = 0;
  for (uint32_t ssrc = 1; ssrc <= kFlood; ++ssrc) {
    Bytes wire = report_from(ssrc);
    ASSERT_TRUE((*viewer)->protect_rtcp(wire));
    accepted += (*agent)->unprotect_rtcp(wire).ok();
  }
  EXPECT_EQ(accepted, SrtpTransport::kMaxRemoteRtcpSsrcs);
  size_t streams = 0;
  for (uint32_t ssrc = 1; ssrc <= kFlood; ++ssrc) streams += (*agent)->has_rx_stream(ssrc);
  EXPECT_EQ(streams, SrtpTransport::kMaxRemoteRtcpSsrcs);

  // A known SSRC still gets through.
  Bytes again = report_from(1);
  ASSERT_TRUE((*viewer)->protect_rtcp(again));
  ASSERT_TRUE((*agent)->unprotect_rtcp(again));
  EXPECT_EQ(again, report_from(1));

  // Forged packets never take one of the places.
  auto fresh = SrtpTransport::create(p, *split_srtp_keys(p, ex, false));
  auto stranger = SrtpTransport::create(p, *split_srtp_keys(p, counting(56, 1), true));
  ASSERT_TRUE(fresh && stranger);
  for (uint32_t ssrc = 100; ssrc < 100 + 2 * SrtpTransport::kMaxRemoteRtcpSsrcs; ++ssrc) {
    Bytes forged = report_from(ssrc);
    ASSERT_TRUE((*stranger)->protect_rtcp(forged));
    EXPECT_FALSE((*fresh)->unprotect_rtcp(forged));
  }
  Bytes real = report_from(7);
  ASSERT_TRUE((*viewer)->protect_rtcp(real));
  EXPECT_TRUE((*fresh)->unprotect_rtcp(real));
}

TEST(SrtpTransport, ProtectsOnManyThreadsAtOnce) {
  const auto p = SrtpProfile::Aes128CmSha1_80;
  const Bytes ex = counting(60);
  auto a = SrtpTransport::create(p, *split_srtp_keys(p, ex, true));
  auto b = SrtpTransport::create(p, *split_srtp_keys(p, ex, false));
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<Bytes>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Bytes pkt = rtp(static_cast<uint16_t>(t * kEach + i));
        if ((*a)->protect_rtp(pkt)) out[t].push_back(std::move(pkt));
      }
    });
  for (auto& th : threads) th.join();
  int ok = 0;
  for (auto& v : out)
    for (auto& pkt : v) ok += (*b)->unprotect_rtp(pkt) ? 1 : 0;
  EXPECT_EQ(ok, kThreads * kEach);
}

TEST(Demultiplexer, FirstByteDecides) {
  struct Case {
    Bytes d;
    DatagramKind want;
  };
  const Case cases[] = {
      {{}, DatagramKind::Other},
      {{0x00, 0x01}, DatagramKind::Other},  // STUN
      {{3}, DatagramKind::Other},
      {{19}, DatagramKind::Other},
      {{20}, DatagramKind::Dtls},
      {{22, 0xfe}, DatagramKind::Dtls},
      {{63}, DatagramKind::Dtls},
      {{64}, DatagramKind::Other},  // TURN channel
      {{79}, DatagramKind::Other},
      {{127, 200}, DatagramKind::Other},
      {{128}, DatagramKind::Other},  // too short to tell
      {{0x80, 96}, DatagramKind::Rtp},
      {{0x80, 96 | 0x80}, DatagramKind::Rtp},  // marker set
      {{0x80, 191}, DatagramKind::Rtp},
      {{0x80, 192}, DatagramKind::Rtcp},
      {{0x81, 206}, DatagramKind::Rtcp},  // PSFB
      {{0xbf, 223}, DatagramKind::Rtcp},
      {{0x80, 224}, DatagramKind::Rtp},
      {{192, 200}, DatagramKind::Other},
      {{255}, DatagramKind::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_datagram(c.d), c.want) << "first byte " << (c.d.empty() ? -1 : int(c.d[0]));
}

}  // namespace
}  // namespace kelvo::rtc
