#include "rtc/net_timer.h"

#include <glib.h>

namespace kelvo::rtc {

void NetTimer::start(GMainContext* ctx, unsigned ms, std::function<bool()> fn) {
  cancel();
  fn_ = std::move(fn);
  source_ = g_timeout_source_new(ms);
  g_source_set_callback(source_, reinterpret_cast<GSourceFunc>(&NetTimer::fire), this, nullptr);
  g_source_attach(source_, ctx);
}

void NetTimer::cancel() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

int NetTimer::fire(void* p) {
  auto* self = static_cast<NetTimer*>(p);
  // The callback may restart or cancel this timer (never destroy its owner).
  auto fn = self->fn_;
  GSource* mine = self->source_;
  const bool again = fn();
  if (again) return G_SOURCE_CONTINUE;
  if (self->source_ == mine && mine) {
    g_source_unref(mine);
    self->source_ = nullptr;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace kelvo::rtc
