#pragma once
// Runs a blocking function (name resolution) on the process's blocking pool
// and resumes the caller on its own executor with the result.
//
// Not common/blocking.h's run_blocking: GCC 12 destroys a capturing lambda
// that is written inside a co_await operand twice, which that helper does.

#include <functional>
#include <memory>

#include "common/asio.h"
#include "common/blocking.h"

namespace kelvo::rtc {

template <class T>
awaitable<T> offload(std::function<T()> fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [fn = std::move(fn)](auto handler) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(blocking_pool(), [fn = std::move(fn), h]() mutable {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, r = fn()]() mutable { std::move (*h)(std::move(r)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace kelvo::rtc
