#include "platform/gui/gui_loop.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>

namespace kelvo::platform {

struct GuiProxy::State {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool closed = false;
  bool wake_pending = false;
};

namespace {

std::shared_ptr<GuiProxy::State>& proxy_state() {
  static auto state = std::make_shared<GuiProxy::State>();
  return state;
}

// Runs everything queued so far on the main thread.
gboolean drain(gpointer data) {
  auto* state = static_cast<std::shared_ptr<GuiProxy::State>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock((*state)->mutex);
    (*state)->wake_pending = false;
    if ((*state)->closed) return G_SOURCE_REMOVE;
    batch.swap((*state)->queue);
  }
  for (auto& work : batch) {
    // A closure may end the loop; the rest of the batch then stays unrun.
    {
      std::lock_guard lock((*state)->mutex);
      if ((*state)->closed) break;
    }
    work();
  }
  return G_SOURCE_REMOVE;
}

void free_state_ref(gpointer data) { delete static_cast<std::shared_ptr<GuiProxy::State>*>(data); }

}  // namespace

Result<void> gui_init() {
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  return success();
}

bool GuiProxy::post(std::function<void()> work) const {
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(work));
    wake = !state_->wake_pending;
    state_->wake_pending = true;
  }
  if (wake) {
    // An idle source of the default context, not g_main_context_invoke: that
    // would run the work on the posting thread whenever the main loop is not
    // iterating at that moment (for example during start-up).
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<State>(state_), free_state_ref);
  }
  return true;
}

GuiProxy gui_proxy() { return GuiProxy(proxy_state()); }

void gui_run() { gtk_main(); }

void gui_quit() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(proxy_state()->mutex);
    proxy_state()->closed = true;
    dropped.swap(proxy_state()->queue);
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

void exit_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace kelvo::platform
