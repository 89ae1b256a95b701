#include "agent/capture/stream_test.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/capture/encode_thread.h"
#include "agent/capture/openh264.h"
#include "agent/capture/pipeline_registry.h"
#include "common/env.h"
#include "common/log.h"

namespace kelvo::agent {

void sample_luma(StreamTestCounters& c, const uint8_t* luma, uint32_t width, uint32_t height, size_t stride) {
  const uint64_t n = uint64_t{width} * height;
  const uint64_t step = std::max<uint64_t>(1, n / 4096);
  const uint64_t w = std::max<uint32_t>(width, 1);
  for (uint64_t k = 0; k < n; k += step) {
    uint8_t v = luma[(k / w) * stride + k % w];
    ++c.samples;
    c.luma_sum += v;
    if (v > 24) ++c.bright;
    c.luma_min = std::min(c.luma_min, v);
    c.luma_max = std::max(c.luma_max, v);
  }
}

std::vector<std::string> stream_test_report(const StreamTestCounters& c, double t) {
  std::vector<std::string> lines;
  double fps = t > 0 ? static_cast<double>(c.frames) / t : 0.0;
  double mbps = t > 0 ? static_cast<double>(c.bytes) * 8 / t / 1'000'000 : 0.0;
  uint64_t avg = c.samples ? c.luma_sum / c.samples : 0;
  uint64_t bright_pct = c.samples ? c.bright * 100 / c.samples : 0;
  lines.push_back(fmt::format("frames {} in {:.1f}s = {:.1f} fps", c.frames, t, fps));
  lines.push_back(fmt::format("keyframes {}, lagged {}", c.keyframes, c.lagged));
  lines.push_back(fmt::format("bytes {} KB = {:.2f} Mbps", c.bytes / 1024, mbps));
  lines.push_back(fmt::format("first frame after {:.0f} ms", c.first_frame_ms));
  lines.push_back(fmt::format("independent decode: {} frames, {} errors, dims {}x{}, avg_luma={} range={}..{} bright={}%",
                              c.decoded, c.decode_errors, c.width, c.height, avg, c.luma_min, c.luma_max,
                              bright_pct));
  if (c.decoded > 0 && c.luma_max > 20 && bright_pct > 0 && c.frames > 0 && c.keyframes > 0) {
    lines.emplace_back("VERDICT: PASS — encoded stream contains a real picture");
  } else if (c.frames > 0 && c.keyframes > 0) {
    lines.emplace_back("VERDICT: FAIL — stream has packets but decodes black");
  } else {
    lines.emplace_back("VERDICT: FAIL");
  }
  return lines;
}

StreamTestCounters stream_self_test(uint64_t seconds, uint64_t monitor, const StreamTestTimings& timings) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<MonitorVideo> video = monitor_video_state(monitor);
  BroadcastReceiver<EncodedFrame> rx = video->frames_tx.subscribe();
  ensure_encode_thread(video, monitor);

  std::unique_ptr<OpenH264Decoder> decoder;
  if (auto created = OpenH264Decoder::create()) decoder = std::move(*created);
  std::optional<std::ofstream> dump;
  if (auto path = env_var("TQ_STREAM_TEST_DUMP")) {
    std::ofstream f(*path, std::ios::binary | std::ios::trunc);
    if (f) dump = std::move(f);
  }

  video->connect_keyframe->store(true);
  StreamTestCounters c;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    // Bounded by the time left, so a pipeline that sends nothing cannot
    // hold the test past its run.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + std::chrono::milliseconds(1);
    auto got = rx.recv_blocking(left);
    using Status = BroadcastRecv<EncodedFrame>::Status;
    if (got.status == Status::Closed) break;
    if (got.status == Status::Lagged) {
      c.lagged += got.lagged;
      continue;
    }
    if (got.status != Status::Value || !got.value) continue;
    const EncodedFrame& frame = *got.value;
    if (c.frames == 0) {
      c.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    ++c.frames;
    if (frame.keyframe) ++c.keyframes;
    if (dump) dump->write(reinterpret_cast<const char*>(frame.bytes().data()), frame.size());
    if (decoder) {
      auto pic = decoder->decode(frame.bytes());
      if (!pic) {
        ++c.decode_errors;
      } else if (*pic) {
        const DecodedPicture& p = **pic;
        ++c.decoded;
        c.width = static_cast<uint32_t>(p.width);
        c.height = static_cast<uint32_t>(p.height);
        sample_luma(c, p.y.data(), c.width, c.height, c.width);
      }
    }
    c.bytes += frame.size();
  }
  double t = std::chrono::duration<double>(Clock::now() - start).count();
  for (const std::string& line : stream_test_report(c, t)) log::write_stdout_line(line);

  rx = BroadcastReceiver<EncodedFrame>();  // the encode thread may retire now
  std::this_thread::sleep_for(timings.settle);
  return c;
}

}  // namespace kelvo::agent
