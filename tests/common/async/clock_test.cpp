#include "common/clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace kelvo {
namespace {

using namespace std::chrono;

TEST(Clock, UnixMillisecondsRoundDownClampAndSaturate) {
  using ms_point = time_point<system_clock, milliseconds>;
  using us_point = time_point<system_clock, microseconds>;
  using s_point = time_point<system_clock, seconds>;
  EXPECT_EQ(unix_ms_at(ms_point(milliseconds(0))), 0u);
  EXPECT_EQ(unix_ms_at(ms_point(milliseconds(-1))), 0u) << "before 1970";
  EXPECT_EQ(unix_ms_at(s_point(seconds(-86400))), 0u);
  EXPECT_EQ(unix_ms_at(us_point(microseconds(1'999'999))), 1999u) << "rounded down";
  EXPECT_EQ(unix_ms_at(ms_point(milliseconds(1'700'000'000'123))), 1'700'000'000'123u);
  EXPECT_EQ(unix_ms_at(s_point(seconds(std::numeric_limits<int64_t>::max()))),
            std::numeric_limits<uint64_t>::max());
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
}

TEST(Clock, OriginsAreFixedAtFirstUse) {
  auto origin = clock_origin();
  auto media = media_clock_origin();
  uint64_t first = uptime_ms();
  uint64_t media_first = media_us_now();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock_origin(), origin);
  EXPECT_EQ(media_clock_origin(), media);
  EXPECT_GE(uptime_ms(), first + 2);
  EXPECT_GE(media_us_now(), media_first + 2000);
}

}  // namespace
}  // namespace kelvo
