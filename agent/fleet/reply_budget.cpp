#include "agent/fleet/reply_budget.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <variant>

namespace kelvo::agent {
namespace {

constexpr auto kTimerNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

ReplyBudget::ReplyBudget(std::uint64_t bytes, std::uint64_t unit)
    : unit_(std::max<std::uint64_t>(unit, 1)),
      units_(std::max<std::uint64_t>(bytes / unit_, 1)),
      permits_(static_cast<std::size_t>(units_)) {}

awaitable<std::optional<ReplyBudget::Lease>> ReplyBudget::reserve(std::uint64_t bytes,
                                                                  std::chrono::milliseconds limit) {
  // A reply that holds nothing of the budget never queues behind one that
  // waits for room.
  if (bytes == 0) co_return Lease{};
  const std::uint64_t wanted = std::clamp<std::uint64_t>((bytes + unit_ - 1) / unit_, 1, units_);
  try {
    // A wait raced against a timer must run on a strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    awaitable<std::optional<Lease>> task = reserve_in_turn(wanted, limit);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } catch (...) {
    co_return std::nullopt;
  }
}

awaitable<std::optional<ReplyBudget::Lease>> ReplyBudget::reserve_in_turn(std::uint64_t units,
                                                                          std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // Only the holder of the turn takes units, so two large requests can never
  // each hold half of what both need.
  auto turn = co_await (turn_.lock() || deadline.async_wait(kTimerNoThrow));
  if (turn.index() != 0) co_return std::nullopt;
  AsyncMutex::Guard guard = std::move(std::get<0>(turn));
  Lease lease;
  lease.permits_.reserve(static_cast<std::size_t>(units));
  while (lease.permits_.size() < units) {
    if (auto permit = permits_.try_acquire()) {
      lease.permits_.push_back(std::move(*permit));
      continue;
    }
    auto got = co_await (permits_.acquire() || deadline.async_wait(kTimerNoThrow));
    if (got.index() != 0) co_return std::nullopt;  // what was taken goes back with the lease
    lease.permits_.push_back(std::move(std::get<0>(got)));
  }
  lease.bytes_ = units * unit_;
  co_return lease;
}

}  // namespace kelvo::agent
