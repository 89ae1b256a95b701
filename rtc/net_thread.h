#pragma once
// The one thread of the process that runs every libnice, OpenSSL-SSL and
// usrsctp call: a GLib main loop. Other threads hand it work with post() or
// call(); nothing on the Asio side ever blocks on it.

#include <glib.h>

#include <functional>
#include <memory>
#include <thread>

#include "common/asio.h"
#include "rtc/certificate.h"

namespace kelvo::rtc {

class NetThread {
 public:
  // Started on first use; it lives until the process exits (usrsctp cannot
  // be finished while any socket remains).
  static NetThread& instance();

  GMainContext* context() const { return ctx_; }
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  const Certificate& certificate() const { return *certificate_; }

  // Runs fn on the net thread later (never inline), in posting order.
  void post(std::function<void()> fn);

  // Runs fn on the net thread and resumes the awaiting coroutine on its own
  // executor with the result.
  template <class T>
  awaitable<T> call(std::function<T()> fn) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [this, fn = std::move(fn)](auto handler) mutable {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          post([fn = std::move(fn), h]() mutable {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h, r = fn()]() mutable { std::move (*h)(std::move(r)); });
          });
        },
        asio::use_awaitable);
  }

 private:
  NetThread();
  void run();

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<Certificate> certificate_;
  std::thread thread_;
};

}  // namespace kelvo::rtc
