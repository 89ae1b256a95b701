#pragma once
// A recording stand-in for the desktop: every native event an injector
// sends, in order, across all the sinks it opened; chosen events can be
// made to fail.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/input/input_injector.h"
#include "platform/input.h"

namespace kelvo::agent::test {

struct SentEvent {
  int sink = 0;  // which session's sink sent it
  platform::NativeInput event;
  bool ok = true;
};

class FakeDesktop {
 public:
  // Monitors left to right, 1920x1080 each; the virtual desktop spans them.
  std::vector<RectF> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  bool desktop_present = true;
  // Decides per event whether it is taken; empty: every event is.
  std::function<bool(const platform::NativeInput&)> accept;

  std::vector<SentEvent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

  InjectorEnv env(InputOwnership& ownership, ClipboardPaste* clipboard = nullptr) {
    InjectorEnv e;
    e.monitor_rect = [this](size_t index) -> std::optional<RectF> {
      std::lock_guard lock(mu_);
      if (index >= monitors.size()) return std::nullopt;
      return monitors[index];
    };
    e.virtual_desktop_rect = [this]() -> std::optional<RectF> {
      std::lock_guard lock(mu_);
      if (!desktop_present || monitors.empty()) return std::nullopt;
      double right = 0, bottom = 0;
      for (const auto& m : monitors) {
        right = std::max(right, m.x + m.width);
        bottom = std::max(bottom, m.y + m.height);
      }
      return RectF{0, 0, right, bottom};
    };
    e.open_sink = [this]() -> std::unique_ptr<platform::InputSink> {
      std::lock_guard lock(mu_);
      return std::make_unique<Sink>(this, next_sink_++);
    };
    e.ownership = &ownership;
    e.clipboard = clipboard;
    return e;
  }

  void remove_monitors() {
    std::lock_guard lock(mu_);
    monitors.clear();
  }

 private:
  class Sink : public platform::InputSink {
   public:
    Sink(FakeDesktop* desktop, int id) : desktop_(desktop), id_(id) {}
    bool send(const platform::NativeInput& event) override {
      std::lock_guard lock(desktop_->mu_);
      bool ok = !desktop_->accept || desktop_->accept(event);
      desktop_->sent_.push_back({id_, event, ok});
      return ok;
    }

   private:
    FakeDesktop* desktop_;
    int id_;
  };

  std::mutex mu_;
  std::vector<SentEvent> sent_;
  int next_sink_ = 0;
};

}  // namespace kelvo::agent::test
