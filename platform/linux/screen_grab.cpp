#include "platform/screen_grab.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <thread>

#include "platform/linux/x11_connection.h"

namespace kelvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The monitor's rectangle clipped to the root window.
struct Region {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Region&) const = default;
};

std::optional<Region> find_region(x11::Connection& c, MonitorHandle handle) {
  for (const x11::Monitor& m : x11::list_monitors(c)) {
    if (m.handle != handle) continue;
    auto root = x11::root_size(c);
    if (!root) return std::nullopt;
    int sw = root->width, sh = root->height;
    int x0 = std::clamp(m.x, 0, sw), y0 = std::clamp(m.y, 0, sh);
    int x1 = std::clamp(m.x + m.width, 0, sw), y1 = std::clamp(m.y + m.height, 0, sh);
    return Region{x0, y0, x1 - x0, y1 - y0};
  }
  return std::nullopt;
}

// A shared-memory image of one size, attached to the server.
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(x11::Connection& c, int width, int height) {
    auto img = std::unique_ptr<ShmImage>(new ShmImage(c));
    Display* d = c.get();
    int screen = DefaultScreen(d);
    img->image_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                                  &img->info_, width, height);
    if (!img->image_) return nullptr;
    size_t bytes = size_t(img->image_->bytes_per_line) * size_t(height);
    img->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (img->info_.shmid < 0) return nullptr;
    void* addr = shmat(img->info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) return nullptr;
    img->info_.shmaddr = img->image_->data = static_cast<char*>(addr);
    img->info_.readOnly = False;
    if (!XShmAttach(d, &img->info_) || c.sync_had_error()) return nullptr;
    img->attached_ = true;
    // Marked for removal now: the segment goes away with its last user,
    // also when this process dies.
    shmctl(img->info_.shmid, IPC_RMID, nullptr);
    return img;
  }

  ~ShmImage() {
    if (attached_ && !conn_.lost()) {
      XShmDetach(conn_.get(), &info_);
      XSync(conn_.get(), False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !attached_) shmctl(info_.shmid, IPC_RMID, nullptr);
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }

  XImage* image() const { return image_; }
  const XShmSegmentInfo& info() const { return info_; }

 private:
  explicit ShmImage(x11::Connection& c) : conn_(c) { info_.shmid = -1; }
  x11::Connection& conn_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

bool is_bgra(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer(MonitorHandle handle, uint32_t fps) : handle_(handle), period_(std::chrono::microseconds(1'000'000 / std::max(1u, fps))) {}

  Result<void> start() override {
    conn_ = x11::Connection::open();
    if (!conn_) return make_error("cannot open the X display");
    if (!XShmQueryExtension(conn_->get())) return make_error("the X server has no MIT-SHM");
    auto region = find_region(*conn_, handle_);
    if (!region || region->width <= 0 || region->height <= 0) return make_error("the monitor is no longer connected");
    region_ = *region;
    image_ = ShmImage::create(*conn_, region_.width, region_.height);
    if (!image_) return make_error("cannot set up a shared-memory image of {}x{}", region_.width, region_.height);
    watch_damage();
    changed_ = true;  // the first frame is grabbed at once
    next_due_ = Clock::now();
    geometry_checked_ = next_due_;
    running_ = true;
    return success();
  }

  std::pair<uint32_t, uint32_t> output_size() override { return {uint32_t(region_.width), uint32_t(region_.height)}; }

  NextFrame next_frame(Clock::time_point deadline, CapturedFrame& out) override {
    if (!running_ || conn_->lost()) return NextFrame::Stopped;
    if (next_due_ > deadline) {
      std::this_thread::sleep_until(deadline);
      return NextFrame::TimedOut;
    }
    std::this_thread::sleep_until(next_due_);
    bool waited = false;
    if (damage_) {
      NextFrame change = wait_for_change(deadline, waited);
      if (change != NextFrame::Frame) return change;
      // Cleared before the grab, so a change made during it is reported.
      XDamageSubtract(conn_->get(), damage_, None, None);
      changed_ = false;
    } else if (!check_geometry()) {
      return NextFrame::Stopped;
    }
    Clock::time_point now = Clock::now();
    // After waiting for a change the frame period counts from this grab.
    next_due_ = waited ? now + period_ : std::max(next_due_ + period_, now);
    if (!XShmGetImage(conn_->get(), conn_->root(), image_->image(), region_.x, region_.y, AllPlanes) ||
        conn_->lost()) {
      // The monitor may have changed under us; one more look before giving up.
      if (conn_->lost() || !refresh_geometry(true)) return NextFrame::Stopped;
      changed_ = true;
      return NextFrame::TimedOut;
    }
    XImage* img = image_->image();
    out.format = is_bgra(img) ? PixelFormat::Bgra : PixelFormat::Other;
    out.width = img->width;
    out.height = img->height;
    out.data = reinterpret_cast<const uint8_t*>(img->data);
    out.size = size_t(img->bytes_per_line) * size_t(img->height);
    return NextFrame::Frame;
  }

  uint64_t take_dropped() override { return 0; }  // frames are grabbed on demand: none is ever replaced

  void stop() override {
    running_ = false;
    // The connection outlives us (it is handed to the next user): it must
    // not go on collecting damage events.
    if (damage_ && conn_ && !conn_->lost()) XDamageDestroy(conn_->get(), damage_);
    damage_ = 0;
    image_.reset();
    conn_.reset();
  }

  ~X11Capturer() override { stop(); }

 private:
  static constexpr std::chrono::seconds kGeometryCheck{1};

  // Frames follow the screen's changes when the server reports them: a grab
  // comes right after a change instead of up to a frame period later, and
  // none while nothing changes (the encoder keeps the last picture). Without
  // the extension the capturer grabs at its frame rate.
  void watch_damage() {
    Display* d = conn_->get();
    int error_base = 0, major = 1, minor = 1;
    if (!XDamageQueryExtension(d, &damage_event_, &error_base) || !XDamageQueryVersion(d, &major, &minor)) return;
    damage_ = XDamageCreate(d, conn_->root(), XDamageReportNonEmpty);
    if (conn_->sync_had_error()) damage_ = 0;
  }

  // Waits until the screen changed since the last grab or the monitor moved,
  // at most until the deadline; the monitor's geometry is still checked
  // every second while the screen is still.
  NextFrame wait_for_change(Clock::time_point deadline, bool& waited) {
    Display* d = conn_->get();
    for (;;) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == damage_event_ + XDamageNotify) changed_ = true;
      }
      if (conn_->lost() || !check_geometry()) return NextFrame::Stopped;
      if (changed_) return NextFrame::Frame;
      Clock::time_point now = Clock::now();
      if (now >= deadline) return NextFrame::TimedOut;
      waited = true;
      Clock::time_point until = std::min(deadline, geometry_checked_ + kGeometryCheck);
      auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, int(std::clamp<int64_t>(wait_ms, 1, 1000)));
    }
  }

  // Once a second: follows the monitor, and a move or resize counts as a
  // change of the picture. False when the monitor is gone.
  bool check_geometry() {
    if (Clock::now() - geometry_checked_ < kGeometryCheck) return true;
    Region before = region_;
    if (!refresh_geometry()) return false;
    if (region_ != before) changed_ = true;
    return true;
  }

  // Follows a monitor that moved or changed size; false when it is gone.
  bool refresh_geometry(bool force = false) {
    geometry_checked_ = Clock::now();
    auto region = find_region(*conn_, handle_);
    if (!region || region->width <= 0 || region->height <= 0) return false;
    if (!force && *region == region_) return true;
    bool resized = region->width != region_.width || region->height != region_.height;
    region_ = *region;
    if (resized || force) {
      image_.reset();
      image_ = ShmImage::create(*conn_, region_.width, region_.height);
      if (!image_) return false;
    }
    return true;
  }

  MonitorHandle handle_;
  Clock::duration period_;
  std::unique_ptr<x11::Connection> conn_;
  std::unique_ptr<ShmImage> image_;
  Region region_;
  Clock::time_point next_due_, geometry_checked_;
  bool running_ = false;
  XID damage_ = 0;  // 0 without the damage extension
  int damage_event_ = 0;
  bool changed_ = false;
};

class X11CaptureLayer final : public ScreenCaptureLayer {
 public:
  bool supported() override {
    auto conn = x11::Connection::open();
    return conn && XShmQueryExtension(conn->get()) && x11::has_randr15(*conn);
  }

  std::string unsupported_reason() override {
    auto conn = x11::Connection::open();
    if (!conn) return "no X display (DISPLAY unset or unreachable)";
    if (!XShmQueryExtension(conn->get())) return "the X server has no MIT-SHM extension";
    if (!x11::has_randr15(*conn)) return "the X server has no RandR 1.5";
    return "screen capture not supported on this OS version";
  }

  std::vector<MonitorTarget> targets() override {
    std::vector<MonitorTarget> out;
    auto conn = x11::Connection::open();
    if (!conn) return out;
    for (const x11::Monitor& m : x11::list_monitors(*conn))
      out.push_back(MonitorTarget{m.name, static_cast<uint32_t>(m.handle), m.handle});
    return out;
  }

  Result<std::unique_ptr<ScreenCapturer>> build(const MonitorTarget& target, const CaptureOptions& options) override {
    if (target.handle == 0) return make_error("no monitor handle");
    return std::unique_ptr<ScreenCapturer>(std::make_unique<X11Capturer>(target.handle, options.fps));
  }
};

}  // namespace

ScreenCaptureLayer& screen_capture_layer() {
  static X11CaptureLayer layer;
  return layer;
}

}  // namespace kelvo::platform
