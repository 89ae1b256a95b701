#pragma once
// Time constants of the files channel; tests shorten them.

#include <chrono>
#include <cstdint>

namespace kelvo::agent {

struct FilesTimings {
  // How often a paused download looks at the channel's send buffer again.
  std::chrono::milliseconds drain_poll{15};
  // How long one chunk may wait for the send buffer to drain.
  std::chrono::milliseconds drain_limit{30'000};
};

// Data bytes in one download chunk (plus one flag byte: 16,000 in all).
inline constexpr uint64_t kDownloadChunkBytes = 15'999;
// A download waits while the channel holds more than this many bytes.
inline constexpr uint64_t kDownloadPauseAbove = 8'388'608;

}  // namespace kelvo::agent
