// What one viewer RTCP packet costs the net thread after the viewer has sent
// SRTCP from many new SSRCs: decryption state stays at a few streams, so the
// cost of a real report does not grow with the flood.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "rtc/srtp_transport.h"

namespace kelvo::rtc {
namespace {

std::vector<uint8_t> receiver_report(uint32_t ssrc) {
  return {0x80, 201, 0, 1, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
          static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
}

void BM_SrtcpAfterSsrcFlood(benchmark::State& state) {
  const auto profile = SrtpProfile::AeadAes128Gcm;
  std::vector<uint8_t> exporter(srtp_exporter_length(profile));
  std::iota(exporter.begin(), exporter.end(), uint8_t{3});
  auto viewer = SrtpTransport::create(profile, *split_srtp_keys(profile, exporter, true));
  auto agent = SrtpTransport::create(profile, *split_srtp_keys(profile, exporter, false));
  if (!viewer || !agent) {
    state.SkipWithError("no SRTP session");
    return;
  }
  const auto flood = static_cast<uint32_t>(state.range(0));
  for (uint32_t ssrc = 1; ssrc <= flood; ++ssrc) {
    auto wire = receiver_report(ssrc);
    (void)(*viewer)->protect_rtcp(wire);
    (void)(*agent)->unprotect_rtcp(wire);
  }
  // The viewer's own reports, from its first SSRC, protected ahead of time.
  std::vector<std::vector<uint8_t>> reports(4096);
  for (auto& r : reports) {
    r = receiver_report(1);
    (void)(*viewer)->protect_rtcp(r);
  }
  size_t next = 0;
  for (auto _ : state) {
    std::vector<uint8_t> packet = reports[next++ % reports.size()];
    benchmark::DoNotOptimize((*agent)->unprotect_rtcp(packet).ok());
  }
}
BENCHMARK(BM_SrtcpAfterSsrcFlood)->Arg(0)->Arg(100'000)->Iterations(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo::rtc
