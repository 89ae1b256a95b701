// Cost of turning one 1080p-sized access unit into the forwarder's 1,188-byte
// RTP payloads: a ~150 kB keyframe (SPS, PPS, IDR slice) and a ~20 kB delta
// frame, with one packetizer reused frame after frame as the forwarder does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rtc/h264_packetizer.h"

namespace kelvo::rtc::h264 {
namespace {

// Random slice data with emulation prevention applied, so it holds no start
// code, as an encoder's output would.
void append_nal(std::vector<uint8_t>& au, uint8_t header, size_t size, std::mt19937& rng) {
  au.insert(au.end(), {0, 0, 0, 1, header});
  std::uniform_int_distribution<int> byte(0, 255);
  int zeros = 0;
  for (size_t i = 1; i < size; ++i) {
    uint8_t b = static_cast<uint8_t>(byte(rng));
    if (zeros >= 2 && b <= 3) {
      au.push_back(3);
      zeros = 0;
    }
    if (i + 1 == size && b == 0) b = 0x80;  // rbsp trailing bits
    au.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

std::vector<uint8_t> keyframe() {
  std::mt19937 rng(1);
  std::vector<uint8_t> au;
  append_nal(au, 0x67, 25, rng);  // SPS
  append_nal(au, 0x68, 5, rng);   // PPS
  append_nal(au, 0x65, 150'000, rng);
  return au;
}

std::vector<uint8_t> delta_frame() {
  std::mt19937 rng(2);
  std::vector<uint8_t> au;
  append_nal(au, 0x41, 20'000, rng);
  return au;
}

void run(benchmark::State& state, const std::vector<uint8_t>& au, bool rtp) {
  Packetizer packetizer(kDefaultMaxPayload);
  PacketList packets;
  RtpStamp stamp{1000, 90000, 0x1234, 96};
  for (auto _ : state) {
    auto r = rtp ? packetizer.packetize_rtp(au, stamp, packets) : packetizer.packetize(au, packets);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(packets.total_bytes());
    stamp.sequence = static_cast<uint16_t>(stamp.sequence + packets.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
  state.counters["packets"] = static_cast<double>(packets.size());
}

void BM_PacketizeKeyframe150k(benchmark::State& state) { run(state, keyframe(), false); }
void BM_PacketizeDelta20k(benchmark::State& state) { run(state, delta_frame(), false); }
void BM_PacketizeRtpKeyframe150k(benchmark::State& state) { run(state, keyframe(), true); }
void BM_PacketizeRtpDelta20k(benchmark::State& state) { run(state, delta_frame(), true); }

BENCHMARK(BM_PacketizeKeyframe150k);
BENCHMARK(BM_PacketizeDelta20k);
BENCHMARK(BM_PacketizeRtpKeyframe150k);
BENCHMARK(BM_PacketizeRtpDelta20k);

}  // namespace
}  // namespace kelvo::rtc::h264
