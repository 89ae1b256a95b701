#pragma once
// OpenH264: the software encoder of the video pipeline and the decoder the
// diagnostics check its output with. Both own their library handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

class ISVCEncoder;
class ISVCDecoder;

namespace kelvo::agent {

// How a picture is cut into slices, which is what lets the library's threads
// share one picture.
enum class SliceLayout {
  Single,     // one slice, so one thread: the library's own default
  Automatic,  // the library picks slices and threads from the machine's cores
  PerThread,  // one slice per thread, threads chosen by picture size
};

struct OpenH264Config {
  uint32_t bitrate = 0;  // bit/s
  float max_fps = 30;
  // Two slices on two threads at 1080p, four at 4K: with a viewer attached on
  // busy and full-motion screens this held as many frames as the library's
  // own choice (16 slices on 8 cores) at less CPU and fewer bits for the same
  // quality; one slice held the fewest, its busy frames and keyframes taking
  // two to three times as long.
  SliceLayout slices = SliceLayout::PerThread;
};

// Threads (and slices) of the per-thread layout for a picture size: one up to
// about 720p, two about 1080p, four about 4K, never more than the machine has.
int slice_threads_for(int32_t width, int32_t height);

// Benchmark-only: the layout named by KELVO_BENCH_ENCODER_SLICES ("single",
// "auto" or "per-thread"), which the side-by-side benchmark sets to compare
// them in a real session; nothing else sets it. Empty when unset or unknown.
std::optional<SliceLayout> bench_slice_layout();

class OpenH264Encoder {
 public:
  // Creates the library instance; it is initialised on the first frame.
  static Result<std::unique_ptr<OpenH264Encoder>> create(OpenH264Config config);
  ~OpenH264Encoder();
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  // One I420 picture (strides width, width/2, width/2) to one Annex-B access
  // unit; empty when rate control skipped the frame.
  Result<std::vector<uint8_t>> encode(std::span<const uint8_t> y, std::span<const uint8_t> u,
                                      std::span<const uint8_t> v, uint64_t width, uint64_t height);
  // The next access unit is to be an IDR picture.
  bool force_intra_frame();
  // New rate targets for the running encoder, applied in place: a rebuild
  // would start over with a keyframe, the largest frame, just when the link
  // has least room. Before the first frame they only change the start values.
  Result<void> retune(uint32_t bitrate, float max_fps);
  bool initialised() const { return initialised_; }

 private:
  OpenH264Encoder(ISVCEncoder* enc, OpenH264Config config) : enc_(enc), config_(config) {}
  Result<void> initialise(int32_t width, int32_t height);
  ISVCEncoder* enc_;
  OpenH264Config config_;
  bool initialised_ = false;
  int32_t init_width_ = 0, init_height_ = 0;
};

// A decoded picture, planes tightly packed.
struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
};

class OpenH264Decoder {
 public:
  static Result<std::unique_ptr<OpenH264Decoder>> create();
  ~OpenH264Decoder();
  OpenH264Decoder(const OpenH264Decoder&) = delete;
  OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

  // Decodes one access unit: a picture, nothing yet (empty optional), or an
  // error when the stream cannot be decoded.
  Result<std::optional<DecodedPicture>> decode(std::span<const uint8_t> access_unit);

 private:
  explicit OpenH264Decoder(ISVCDecoder* dec) : dec_(dec) {}
  ISVCDecoder* dec_;
};

}  // namespace kelvo::agent
