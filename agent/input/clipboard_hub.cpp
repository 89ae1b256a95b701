#include "agent/input/clipboard_hub.h"

#include <bit>
#include <cstring>

#include "agent/input/input_lock.h"
#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

constexpr int kWriteAttempts = 3;

uint64_t next_generation(uint64_t g) { return g == UINT64_MAX ? 1 : g + 1; }

class SipHash13 {
 public:
  void add(std::span<const uint8_t> bytes) {
    static_assert(std::endian::native == std::endian::little);
    size_t i = 0;
    while (fill_ != 0 && i < bytes.size()) push_tail(bytes[i++]);
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t m;
      std::memcpy(&m, bytes.data() + i, 8);
      block(m);
    }
    while (i < bytes.size()) push_tail(bytes[i++]);
    length_ += bytes.size();
  }
  void add_u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    add(b);
  }
  uint64_t finish() {
    uint64_t b = (length_ & 0xff) << 56;
    for (size_t i = 0; i < fill_; ++i) b |= uint64_t(tail_[i]) << (8 * i);
    v3_ ^= b;
    round();
    v0_ ^= b;
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_, v1_ = rotl(v1_, 13), v1_ ^= v0_, v0_ = rotl(v0_, 32);
    v2_ += v3_, v3_ = rotl(v3_, 16), v3_ ^= v2_;
    v0_ += v3_, v3_ = rotl(v3_, 21), v3_ ^= v0_;
    v2_ += v1_, v1_ = rotl(v1_, 17), v1_ ^= v2_, v2_ = rotl(v2_, 32);
  }
  void block(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  void push_tail(uint8_t byte) {
    tail_[fill_++] = byte;
    if (fill_ == 8) {
      uint64_t m = 0;
      for (int i = 0; i < 8; ++i) m |= uint64_t(tail_[i]) << (8 * i);
      block(m);
      fill_ = 0;
    }
  }
  // Key 0.
  uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
           v3_ = 0x7465646279746573ULL;
  uint8_t tail_[8] = {};
  size_t fill_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

uint64_t clipboard_image_fingerprint(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  SipHash13 h;
  h.add_u64(width);
  h.add_u64(height);
  h.add_u64(rgba.size());
  // Every byte: a sample of them would take a changed picture for the old one.
  h.add(rgba);
  return h.finish();
}

ClipboardHub::ClipboardHub(platform::Clipboard& clipboard, ClipboardTimings times)
    : clipboard_(clipboard),
      times_(times),
      text_tx_(make_broadcast<std::string>(kClipboardTextCapacity)),
      image_tx_(make_broadcast<PngBytes>(kClipboardImageCapacity)) {}

ClipboardHub::~ClipboardHub() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  if (writer_.joinable()) writer_.join();
}

std::string ClipboardHub::last_text() const {
  std::lock_guard lock(last_text_mu_);
  return last_text_;
}

bool ClipboardHub::monitor_running() const {
  std::lock_guard lock(monitor_mu_);
  return monitor_running_;
}

bool ClipboardHub::writer_running() const {
  std::lock_guard lock(writer_mu_);
  return writer_running_;
}

void ClipboardHub::ensure_clipboard_monitor() {
  std::lock_guard lock(monitor_mu_);
  if (monitor_running_) return;
  if (text_tx_.receiver_count() == 0 && image_tx_.receiver_count() == 0) return;
  monitor_running_ = true;
  monitor_generation_ = next_generation(monitor_generation_);
  // A retired monitor has only its last log line left to write.
  if (monitor_.joinable()) monitor_.join();
  monitor_ = std::thread([this, g = monitor_generation_] { monitor_thread(g); });
}

bool ClipboardHub::sleep_interval() {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, times_.poll_interval, [&] { return stopping_; });
}

void ClipboardHub::monitor_thread(uint64_t generation) {
  for (;;) {
    if (!sleep_interval()) return;
    const size_t texts = text_tx_.receiver_count();
    const size_t images = image_tx_.receiver_count();
    if (texts > 0) poll_text();
    if (texts == 0 && images == 0) {
      std::unique_lock lock(monitor_mu_);
      if (monitor_generation_ != generation) return;
      if (text_tx_.receiver_count() == 0 && image_tx_.receiver_count() == 0) {
        monitor_running_ = false;
        lock.unlock();
        LOG_DEBUG(kPeerLog, "clipboard monitor retired: no clipboard-capable sessions");
        return;
      }
      continue;
    }
    if (images > 0) poll_image();
  }
}

void ClipboardHub::monitor_round() {
  if (text_tx_.receiver_count() > 0) poll_text();
  if (image_tx_.receiver_count() > 0) poll_image();
}

void ClipboardHub::poll_text() {
  // The clipboard still holds what was read last: nothing to fetch.
  const std::optional<uint64_t> mark = clipboard_.change_mark();
  if (mark && mark == text_mark_) return;
  auto text = clipboard_.read_text();
  // A failed read is tried again next round, as without marks.
  if (!text) return;
  text_mark_ = mark;
  if (text->empty()) return;
  {
    std::lock_guard lock(last_text_mu_);
    if (*text == last_text_) return;
    last_text_ = *text;
  }
  text_tx_.send(std::move(*text));
}

void ClipboardHub::poll_image() {
  // Fetching and decoding a large picture costs tens of milliseconds: only
  // after the clipboard may have changed.
  const std::optional<uint64_t> mark = clipboard_.change_mark();
  if (mark && mark == image_mark_) return;
  auto image = clipboard_.read_image();
  if (!image) return;
  image_mark_ = mark;
  if (image->oversized) {
    const std::pair<uint32_t, uint32_t> size{image->width, image->height};
    if (last_oversized_ != size) {
      last_oversized_ = size;
      LOG_INFO(kPeerLog, "clipboard image {}x{} skipped: larger than {} MB decoded", image->width, image->height,
               platform::kMaxClipboardImageBytes / (1024 * 1024));
    }
    return;
  }
  last_oversized_.reset();
  const uint64_t fingerprint = clipboard_image_fingerprint(image->width, image->height, image->rgba);
  {
    std::lock_guard lock(last_image_mu_);
    if (fingerprint == last_image_hash_) return;
    // Stored before encoding: an image that fails is tried once.
    last_image_hash_ = fingerprint;
  }
  const uint64_t need = uint64_t{image->width} * image->height * 4;
  if (image->width == 0 || image->height == 0 || image->rgba.size() < need) return;
  auto png = platform::encode_png_rgba(image->rgba.data(), image->width, image->height);
  if (!png) return;
  LOG_INFO(kPeerLog, "clipboard image {}x{} → {} KB PNG", image->width, image->height, png->size() / 1024);
  image_tx_.send(std::make_shared<const std::vector<uint8_t>>(std::move(*png)));
}

void ClipboardHub::queue_clipboard_write(std::string text) {
  {
    std::lock_guard lock(pending_mu_);
    pending_ = std::move(text);
  }
  std::lock_guard lock(writer_mu_);
  if (writer_running_) return;
  {
    std::lock_guard pending(pending_mu_);
    if (!pending_) return;
  }
  writer_running_ = true;
  writer_generation_ = next_generation(writer_generation_);
  if (writer_.joinable()) writer_.join();
  writer_ = std::thread([this, g = writer_generation_] { writer_thread(g); });
}

void ClipboardHub::writer_thread(uint64_t generation) {
  for (;;) {
    std::optional<std::string> text;
    {
      std::lock_guard lock(pending_mu_);
      text = std::exchange(pending_, std::nullopt);
    }
    if (text) {
      std::lock_guard input(input_lock());
      auto written = write_clipboard_verified(*text);
      if (!written) {
        LOG_WARN(kPeerLog, "clipboard write suppressed after verification failure: {}", written.error().message());
      }
      continue;
    }
    std::lock_guard lock(writer_mu_);
    if (writer_generation_ != generation) return;
    {
      std::lock_guard pending(pending_mu_);
      if (pending_) continue;
    }
    writer_running_ = false;
    return;
  }
}

Result<void> ClipboardHub::write_clipboard_verified(std::string_view text) {
  Error last = make_error("clipboard write failed");
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(times_.verify_retry);
    // Held across the write and its check: a monitor round that reads the
    // clipboard meanwhile compares against the new text, so our own write
    // is never sent back to the viewers.
    std::lock_guard lock(last_text_mu_);
    auto written = clipboard_.write_text(text);
    if (!written) {
      last = make_error("clipboard write failed: {}", written.error().message());
      continue;
    }
    auto back = clipboard_.read_text();
    if (!back) {
      last = make_error("clipboard verification failed: {}", back.error().message());
      continue;
    }
    if (*back != text) {
      last = make_error("clipboard verification mismatch");
      continue;
    }
    last_text_.assign(text);
    return success();
  }
  return last;
}

ClipboardHub& init_clipboard_hub() {
  static auto* hub = new ClipboardHub(platform::system_clipboard());
  return *hub;
}

ClipboardPaste& clipboard_paste() { return init_clipboard_hub(); }

}  // namespace kelvo::agent
