#pragma once
// A byte budget shared by requests whose replies are built in memory: a
// request reserves what its reply may take before its work starts and gives
// it back once the reply is sent, so many large replies at once cannot pile
// up. Requests are served strictly in arrival order; one that finds too
// little room waits, and gives up at its own time limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/async_mutex.h"
#include "common/asio.h"
#include "common/semaphore.h"

namespace kelvo::agent {

class ReplyBudget {
 public:
  // Bytes held; returned when it goes.
  class Lease {
   public:
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class ReplyBudget;
    std::vector<AsyncSemaphore::Permit> permits_;
    std::uint64_t bytes_ = 0;
  };

  // The budget is counted in units of `unit` bytes (a reservation is rounded
  // up to whole units).
  explicit ReplyBudget(std::uint64_t bytes, std::uint64_t unit = 64 * 1024);
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // Waits behind every earlier reservation until `bytes` are free (a request
  // larger than the whole budget waits for all of it, and then runs alone);
  // nothing when `limit` passes first. 0 bytes take no room and never wait.
  // Never throws.
  awaitable<std::optional<Lease>> reserve(std::uint64_t bytes, std::chrono::milliseconds limit);

  std::uint64_t total() const { return units_ * unit_; }
  std::uint64_t free_bytes() const { return permits_.available() * unit_; }

 private:
  awaitable<std::optional<Lease>> reserve_in_turn(std::uint64_t units, std::chrono::milliseconds limit);

  std::uint64_t unit_;
  std::uint64_t units_;
  AsyncMutex turn_;  // who takes units now: one at a time, in arrival order
  AsyncSemaphore permits_;
};

}  // namespace kelvo::agent
