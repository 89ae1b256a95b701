// The invitation's QR code: the SVG for the longest join URL a build can
// have (a 253-byte host name with a port), and a whole TQ_MAYDAY_INVITE line
// taken in (checks, QR code and SVG) for an ordinary one.
#include <benchmark/benchmark.h>

#include <string>

#include "app/quick_support/mayday_bridge.h"
#include "app/quick_support/qr_svg.h"
#include "common/json.h"

namespace {

const std::string kToken = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";

std::string longest_base() {
  std::string host;
  while (host.size() < 253) host += host.empty() ? "a" : ".a";
  return "https://" + host.substr(0, 253) + ":65535";
}

void BM_QrSvgLongestJoinUrl(benchmark::State& state) {
  const std::string url = longest_base() + "/connect/qr#v=1&t=" + kToken;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto svg = kelvo::app::build_qr_svg(url);
    bytes = svg ? svg->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["url_bytes"] = static_cast<double>(url.size());
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QrSvgLongestJoinUrl)->Unit(benchmark::kMicrosecond);

void BM_InviteLineToState(benchmark::State& state) {
  const std::string base = "https://kelvo.example";
  const std::string line = "TQ_MAYDAY_INVITE " + kelvo::to_wire({{"code", "482913"},
                                                                  {"expiresAt", 4'000'000'000'000ull},
                                                                  {"joinUrl", base + "/connect/qr#v=1&t=" + kToken},
                                                                  {"scopes", {"view"}}});
  const kelvo::app::BridgeContext context{base, [] { return std::uint64_t{1'800'000'000'000}; }};
  for (auto _ : state) {
    kelvo::app::QuickSupportState s;
    s.access = "view";
    s.running = true;
    kelvo::app::run_mayday_bridge(s, line, context);
    benchmark::DoNotOptimize(s.qrSvg.data());
  }
}
BENCHMARK(BM_InviteLineToState)->Unit(benchmark::kMicrosecond);

}  // namespace
