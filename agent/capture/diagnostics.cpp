#include "agent/capture/diagnostics.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "agent/capture/nal.h"
#include "common/log.h"
#include "common/log_setup.h"

namespace kelvo::agent {
namespace {

void stdout_line(const std::string& line) { log::write_stdout_line(line); }

std::string first8(const std::vector<uint8_t>& au) {
  std::string s = "[";
  for (size_t i = 0; i < std::min<size_t>(8, au.size()); ++i) s += fmt::format("{}{:02x}", i ? ", " : "", au[i]);
  return s + "]";
}

uint8_t wave(double v) { return uint8_t(std::trunc(std::clamp(v * 60 + 128, 0.0, 255.0))); }

struct ProbeStats {
  int with_bytes = 0, idr = 0, sps = 0, decoded = 0, decode_errors = 0;
  uint64_t total = 0, largest_idr = 0;
  bool live_retune = false;
  std::vector<double> times_ms;
};

}  // namespace

Result<void> run_selftest_with(const EncoderEnv& env, const LineSink& out) {
  const uint64_t w = 1280, h = 720;
  std::vector<uint8_t> y(w * h), u((w / 2) * (h / 2)), v(u.size());
  auto enc = choose_encoder(env, w, h, 4'000'000, 30);
  if (!enc) return make_error("encoder: {}", enc.error().message());
  int d = 0;
  for (int i = 0; i < 5; ++i) {
    for (uint64_t r = 0; r < h; ++r)
      for (uint64_t c = 0; c < w; ++c) y[r * w + c] = uint8_t((4 * uint64_t(d) + r + c) % 256);
    std::fill(u.begin(), u.end(), wave(std::sin(0.05 * d)));
    std::fill(v.begin(), v.end(), wave(std::cos(0.05 * d)));
    d += 1;
    auto au = encode_frame(*enc, y, u, v);
    if (!au) return make_error("encode: {}", au.error().message());
    out(fmt::format("frame {}: {} bytes  first8={}", i, au->size(), first8(*au)));
  }
  return success();
}

Result<void> run_selftest() {
  EncoderEnv env{&mf_runtime(), [] { return mf_probe_once(); }};
  return run_selftest_with(env, stdout_line);
}

int mf_probe_run(MfRuntime& rt, std::optional<std::pair<uint32_t, uint32_t>> size, const LineSink& out) {
  out(fmt::format("mfprobe pid {}", getpid()));
  Result<HardwareEncoderEntry> hw = make_error("not probed");
  if (auto r = rt.ensure_mta(); !r) {
    hw = r.error();
  } else {
    hw = mf_hardware_encoders(rt);
  }
  if (!hw) {
    out(fmt::format("ABSENT {}", hw.error().message()));
    return 2;
  }
  out(fmt::format("MFT {}", hw->name));
  hw->transform.reset();

  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  if (size) {
    sizes.push_back(*size);
  } else {
    sizes = {{1920, 1080}, {2560, 1440}, {3840, 2160}};
  }
  int status = 3;
  for (const auto& size : sizes) {
    // Plain names: clang 14 cannot capture structured bindings.
    const auto w = size.first;
    const auto h = size.second;
    out(fmt::format("TRY {} {}", w, h));
    auto fail = [&](const std::string& reason) { out(fmt::format("NO {} {} {}", w, h, reason)); };
    auto enc = mf_create_encoder(rt, w, h, 12'000'000, 30);
    if (!enc) {
      fail(fmt::format("create: {}", enc.error().message()));
      return status;
    }
    out(fmt::format("ASYNC {}", (*enc)->events != nullptr));
    auto dec = OpenH264Decoder::create();
    if (!dec) {
      fail(fmt::format("decoder: {}", dec.error().message()));
      return status;
    }
    const uint32_t W = (*enc)->width, H = (*enc)->height;
    std::vector<uint8_t> y(size_t(W) * H), u(size_t(W / 2) * (H / 2), 128), v(u.size(), 128);
    ProbeStats st;
    std::optional<std::string> reason;
    for (int i = 0; i < 30 && !reason; ++i) {
      std::fill(y.begin(), y.end(), uint8_t(16 + 4 * (i % 8)));
      uint32_t r0 = uint32_t((11ULL * uint64_t(i)) % H);
      for (uint32_t r = r0; r < std::min(r0 + 64, H); ++r) std::fill_n(y.begin() + long(size_t(r) * W), W, uint8_t(235));
      if ((i == 0 || i == 15) && !mf_force_keyframe(**enc)) {
        reason = "forced keyframe refused — a viewer that loses its decoder could never recover";
        break;
      }
      if (i == 10) st.live_retune = mf_retune(**enc, 6'000'000, 24);
      auto t0 = std::chrono::steady_clock::now();
      auto au = mf_encode_frame(**enc, y, u, v);
      st.times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!au) {
        reason = fmt::format("encode frame {}: {}", i, au.error().message());
        break;
      }
      if (au->empty()) continue;
      st.with_bytes += 1;
      st.total += au->size();
      if (has_nal_type(*au, kNalIdr)) {
        st.idr += 1;
        st.largest_idr = std::max<uint64_t>(st.largest_idr, au->size());
      }
      if (has_nal_type(*au, kNalSps)) st.sps += 1;
      auto pic = (*dec)->decode(*au);
      if (!pic) {
        st.decode_errors += 1;
      } else if (*pic) {
        st.decoded += 1;
      }
    }
    enc->reset();
    if (!reason) {
      std::sort(st.times_ms.begin(), st.times_ms.end());
      const int n = st.with_bytes;
      if (3 * n < 30) {
        reason = fmt::format("only {} of {} frames produced any bytes", n, 30);
      } else if (st.idr == 0) {
        reason = "no IDR in the whole run";
      } else if (st.sps == 0) {
        reason = "IDRs carry no in-band SPS — a late joiner could never decode";
      } else if (st.decode_errors > 0 || st.decoded * 2 < n) {
        reason = fmt::format("reference decoder followed only {} of {} ({} errors)", st.decoded, n, st.decode_errors);
      } else {
        out(fmt::format("OK {} {} {}/{} frames, {} bytes, {} IDR (largest {} KB), {} SPS, {} decoded, live-retune={}, "
                        "p50={:.1f}ms p95={:.1f}ms",
                        w, h, n, 30, st.total, st.idr, st.largest_idr / 1024, st.sps, st.decoded, st.live_retune,
                        st.times_ms[15], st.times_ms[28]));
        status = 0;
        continue;
      }
    }
    fail(*reason);
    return status;
  }
  return status;
}

int mf_probe_command(std::optional<std::pair<uint32_t, uint32_t>> size) {
  // Runs before the agent's logging: console logging of its own, so the
  // encoder's warnings show. Nothing changes when logging is already set up.
  log::Config config;
  config.filter = log::Filter::parse("tq_agent=debug,warn");
  (void)log::configure(std::move(config));
  return mf_probe_run(mf_runtime(), size, stdout_line);
}

void warn_encoder_tier_cap_once(uint64_t encoder_pixel_cap, uint64_t tier_index) {
  static std::once_flag once;
  std::call_once(once, [&] {
    static constexpr const char* kNames[] = {"720p", "1080p", "1440p", "native"};
    LOG_INFO("tq_agent::webrtc_peer",
             "this machine's encoder caps out at {} pixels, below the {} tier the link would otherwise allow — the "
             "ceiling here is the ENCODER, not the network, and a faster link will not raise it",
             encoder_pixel_cap, kNames[std::min<uint64_t>(tier_index, 3)]);
  });
}

}  // namespace kelvo::agent
