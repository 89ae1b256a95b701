#pragma once
// Stand-ins for the platform's display queries and capture layer, scripted
// per test.

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/displays.h"
#include "platform/screen_grab.h"

namespace kelvo::test_support {

class FakeDisplayConfig : public platform::DisplayConfig {
 public:
  std::map<std::string, std::string> paths;  // monitor name → device path (exact name)
  std::map<platform::MonitorHandle, platform::MonitorRect> rects;
  std::vector<platform::MonitorHandle> handles;
  std::optional<platform::MonitorRect> screen;

  std::optional<std::string> device_path(std::string_view name) override {
    auto it = paths.find(std::string(name));
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
  std::optional<platform::MonitorRect> monitor_bounds(platform::MonitorHandle h) override {
    auto it = rects.find(h);
    if (it == rects.end()) return std::nullopt;
    return it->second;
  }
  std::vector<platform::MonitorHandle> monitor_handles() override { return handles; }
  std::optional<platform::MonitorRect> virtual_screen() override { return screen; }
};

class FakeCaptureLayer : public platform::ScreenCaptureLayer {
 public:
  std::mutex mu;
  bool is_supported = true;
  std::vector<platform::MonitorTarget> monitor_targets;
  // Builds the capturer for a target; unset: build fails.
  std::function<Result<std::unique_ptr<platform::ScreenCapturer>>(const platform::MonitorTarget&)> builder;
  int builds = 0;

  bool supported() override {
    std::lock_guard l(mu);
    return is_supported;
  }
  std::vector<platform::MonitorTarget> targets() override {
    std::lock_guard l(mu);
    return monitor_targets;
  }
  Result<std::unique_ptr<platform::ScreenCapturer>> build(const platform::MonitorTarget& t,
                                                          const platform::CaptureOptions&) override {
    std::lock_guard l(mu);
    ++builds;
    if (!builder) return make_error("no capturer");
    return builder(t);
  }
};

}  // namespace kelvo::test_support
