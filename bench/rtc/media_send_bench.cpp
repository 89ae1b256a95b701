// The per-frame cost of the video send path: packetize one 1080p access unit
// (RFC 6184), stamp and SRTP-protect every packet into the NACK history, and
// hand it to a real UDP socket on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "rtc/h264_packetizer.h"
#include "rtc/rtp_sender.h"
#include "rtc/srtp_transport.h"

namespace kelvo::rtc {
namespace {

// An access unit the size of a 1080p frame: SPS, PPS and one slice of
// random bytes (incompressible, no start-code emulation).
std::vector<uint8_t> access_unit(size_t slice_bytes) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
  std::mt19937 rng(7);
  for (size_t i = 0; i < slice_bytes; ++i) au.push_back(static_cast<uint8_t>(1 + rng() % 255));
  return au;
}

class UdpSink {
 public:
  UdpSink() {
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &len);
    connect(tx_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpSink() {
    close(rx_);
    close(tx_);
  }
  bool send(std::span<const uint8_t> d) {
    // Drain as we go so the receive buffer never fills and drops.
    char buf[2048];
    while (recv(rx_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    return ::send(tx_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
  }

 private:
  int rx_ = -1;
  int tx_ = -1;
};

void BM_PacketizeProtectSend(benchmark::State& state) {
  const auto au = access_unit(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> ex(srtp_exporter_length(SrtpProfile::AeadAes128Gcm), 0x42);
  auto srtp = SrtpTransport::create(SrtpProfile::AeadAes128Gcm,
                                    *split_srtp_keys(SrtpProfile::AeadAes128Gcm, ex, false));
  if (!srtp) return state.SkipWithError(srtp.error().message().c_str());
  UdpSink sink;
  RtpSender sender(TrackInfo{}, 0x11223344, "benchcname", 96);
  sender.bind(std::shared_ptr<SrtpTransport>(std::move(*srtp)), 96,
              [&sink](std::span<const uint8_t> d) { return sink.send(d); });
  h264::Packetizer packetizer;
  h264::PacketList packets;
  uint16_t seq = 0;
  uint32_t ts = 0;
  size_t packet_count = 0;
  for (auto _ : state) {
    if (!packetizer.packetize_rtp(au, h264::RtpStamp{seq, ts, 1, 96}, packets))
      return state.SkipWithError("packetize failed");
    for (size_t i = 0; i < packets.size(); ++i)
      if (!sender.write(packets[i])) return state.SkipWithError("write failed");
    seq = static_cast<uint16_t>(seq + packets.size());
    ts += 3000;
    packet_count = packets.size();
  }
  state.counters["packets_per_au"] = static_cast<double>(packet_count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(au.size()));
}
// A typical 1080p P-frame, the average access unit at 8 Mbit/s and 30 fps
// (33,333 bytes), a large one, and key frames.
BENCHMARK(BM_PacketizeProtectSend)
    ->Arg(30000)
    ->Arg(33333)
    ->Arg(100000)
    ->Arg(150000)
    ->Arg(250000)
    ->Unit(benchmark::kMicrosecond);

// One second of a 1080p stream at 8 Mbit/s and 30 fps, as the forwarder
// sends it: a 150 kB key frame every 60 frames, the rest of the budget
// spread over the delta frames (about 31 kB each). One iteration is one
// access unit, so the time is the average per access unit.
void BM_PacketizeProtectSendStream8Mbit30fps(benchmark::State& state) {
  constexpr size_t kGopBytes = 2'000'000;  // 2 s at 1 MB/s
  constexpr size_t kKey = 150'000;
  constexpr int kGop = 60;
  std::vector<std::vector<uint8_t>> gop;
  gop.push_back(access_unit(kKey));
  const auto delta = access_unit((kGopBytes - kKey) / (kGop - 1));
  for (int i = 1; i < kGop; ++i) gop.push_back(delta);
  std::vector<uint8_t> ex(srtp_exporter_length(SrtpProfile::AeadAes128Gcm), 0x42);
  auto srtp = SrtpTransport::create(SrtpProfile::AeadAes128Gcm,
                                    *split_srtp_keys(SrtpProfile::AeadAes128Gcm, ex, false));
  if (!srtp) return state.SkipWithError(srtp.error().message().c_str());
  UdpSink sink;
  RtpSender sender(TrackInfo{}, 0x11223344, "benchcname", 96);
  sender.bind(std::shared_ptr<SrtpTransport>(std::move(*srtp)), 96,
              [&sink](std::span<const uint8_t> d) { return sink.send(d); });
  h264::Packetizer packetizer;
  h264::PacketList packets;
  uint16_t seq = 0;
  uint32_t ts = 0;
  size_t frame = 0, bytes = 0, packet_count = 0;
  for (auto _ : state) {
    const auto& au = gop[frame++ % gop.size()];
    if (!packetizer.packetize_rtp(au, h264::RtpStamp{seq, ts, 1, 96}, packets))
      return state.SkipWithError("packetize failed");
    for (size_t i = 0; i < packets.size(); ++i)
      if (!sender.write(packets[i])) return state.SkipWithError("write failed");
    seq = static_cast<uint16_t>(seq + packets.size());
    ts += 3000;
    bytes += au.size();
    packet_count += packets.size();
  }
  state.counters["packets_per_au"] = static_cast<double>(packet_count) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Whole GOPs only, so key and delta frames keep their share.
BENCHMARK(BM_PacketizeProtectSendStream8Mbit30fps)->Iterations(60 * 200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo::rtc
