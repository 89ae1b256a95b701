#pragma once
// A GLib timeout on the net thread, cancelled when the owner is destroyed.

#include <functional>

typedef struct _GSource GSource;
typedef struct _GMainContext GMainContext;

namespace kelvo::rtc {

class NetTimer {
 public:
  NetTimer() = default;
  ~NetTimer() { cancel(); }
  NetTimer(const NetTimer&) = delete;
  NetTimer& operator=(const NetTimer&) = delete;

  // fn returns true to run again after the same interval.
  void start(GMainContext* ctx, unsigned ms, std::function<bool()> fn);
  void cancel();
  bool active() const { return source_ != nullptr; }

 private:
  static int fire(void* self);
  GSource* source_ = nullptr;
  std::function<bool()> fn_;
};

}  // namespace kelvo::rtc
