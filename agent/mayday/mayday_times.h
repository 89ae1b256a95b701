#pragma once
// Every time constant of MAYDAY support, with the values the mode runs on;
// tests shorten them.

#include <chrono>

namespace kelvo::agent {

struct MaydayTimes {
  std::chrono::milliseconds registration_timeout{10'000};
  std::chrono::milliseconds ack_timeout{8'000};
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{10'000};
  std::chrono::seconds max_retry_floor{30};
  std::chrono::seconds default_retry_floor{1};
  // Waits for session closes: at a reconnect, in the teardown, after cancelling.
  std::chrono::milliseconds reconnect_close_wait{2'000};
  std::chrono::milliseconds teardown_close_wait{35'000};
  std::chrono::milliseconds cancelled_close_wait{1'000};
  std::chrono::milliseconds restore_wait{5'000};
  std::chrono::milliseconds teardown_retry_pause{1'000};
  // The teardown's repeated error line is written at most this often.
  std::chrono::milliseconds teardown_error_interval{60'000};
  std::chrono::milliseconds poll{20};
};

}  // namespace kelvo::agent
