#pragma once
// The screen-capture layer: support check, monitor targets and capturers
// that deliver BGRA frames of one monitor. On Linux: MIT-SHM grabs of the
// root window of an X11 display.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/displays.h"

namespace kelvo::platform {

struct MonitorTarget {
  std::string name;
  uint32_t id = 0;
  MonitorHandle handle = 0;
};

enum class PixelFormat { Bgra, Other };

// One frame; the bytes stay valid until the next call on the capturer.
struct CapturedFrame {
  PixelFormat format = PixelFormat::Bgra;
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct CaptureOptions {
  uint32_t fps = 30;
  uint8_t output_class = 1;  // size class hint; the X11 layer always delivers the native size
};

enum class NextFrame { Frame, TimedOut, Stopped };

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual Result<void> start() = 0;
  // Size of the frames it will deliver.
  virtual std::pair<uint32_t, uint32_t> output_size() = 0;
  // The newest frame not yet taken, "timed out" at the deadline, or
  // "stopped" when no frame will come any more (the display went away).
  virtual NextFrame next_frame(std::chrono::steady_clock::time_point deadline, CapturedFrame& out) = 0;
  // Frames replaced before they were taken since the last call; resets.
  virtual uint64_t take_dropped() = 0;
  virtual void stop() = 0;
};

class ScreenCaptureLayer {
 public:
  virtual ~ScreenCaptureLayer() = default;
  virtual bool supported() = 0;
  // Why supported() is false, in words a user can act on.
  virtual std::string unsupported_reason() { return "screen capture not supported on this OS version"; }
  // Monitor targets in the desktop's enumeration order.
  virtual std::vector<MonitorTarget> targets() = 0;
  virtual Result<std::unique_ptr<ScreenCapturer>> build(const MonitorTarget& target, const CaptureOptions& options) = 0;
};

// The process-wide layer for this machine.
ScreenCaptureLayer& screen_capture_layer();

}  // namespace kelvo::platform
