#pragma once
// The stream self-test: subscribes to one monitor's encoded frames as a
// viewer would, decodes them with an independent decoder, samples the
// pictures' brightness and prints a report ending in a verdict line.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::agent {

struct StreamTestCounters {
  uint64_t frames = 0;
  uint64_t keyframes = 0;
  uint64_t lagged = 0;
  uint64_t bytes = 0;
  double first_frame_ms = -1;
  uint64_t decoded = 0;
  uint64_t decode_errors = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t samples = 0;
  uint64_t luma_sum = 0;
  uint64_t bright = 0;  // samples brighter than 24
  uint8_t luma_min = 255;
  uint8_t luma_max = 0;
};

struct StreamTestTimings {
  std::chrono::milliseconds settle{400};  // after dropping the receiver
};

// About 4,096 evenly spaced luma samples of one decoded picture.
void sample_luma(StreamTestCounters& c, const uint8_t* luma, uint32_t width, uint32_t height, size_t stride);

// The report lines, the verdict last, for a run that took `seconds`.
std::vector<std::string> stream_test_report(const StreamTestCounters& c, double seconds);

// Runs the test for `seconds` whole seconds on `monitor` and prints the
// report. Blocks its thread; every wait ends with the run's time.
StreamTestCounters stream_self_test(uint64_t seconds, uint64_t monitor, const StreamTestTimings& timings = {});

}  // namespace kelvo::agent
