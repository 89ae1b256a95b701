#pragma once
// The process-wide clipboard state: what the local clipboard last held,
// the broadcasts that carry new texts and PNG images to every session with
// the clipboard capability, the monitor thread that polls the clipboard
// while someone listens, and the writer thread that puts the viewers'
// latest text on it. Both threads start on demand and retire by
// themselves; the hub joins them.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/input/clipboard_paste.h"
#include "agent/input/control_timings.h"
#include "common/broadcast.h"
#include "common/result.h"
#include "platform/clipboard.h"

namespace kelvo::agent {

using PngBytes = std::shared_ptr<const std::vector<uint8_t>>;

inline constexpr size_t kClipboardTextCapacity = 8;
inline constexpr size_t kClipboardImageCapacity = 2;

class ClipboardHub final : public ClipboardPaste {
 public:
  explicit ClipboardHub(platform::Clipboard& clipboard, ClipboardTimings times = {});
  // Stops and joins whatever thread still runs.
  ~ClipboardHub() override;
  ClipboardHub(const ClipboardHub&) = delete;
  ClipboardHub& operator=(const ClipboardHub&) = delete;

  BroadcastReceiver<std::string> subscribe_text() const { return text_tx_.subscribe(); }
  BroadcastReceiver<PngBytes> subscribe_image() const { return image_tx_.subscribe(); }

  // Starts the monitor unless one runs or nobody listens.
  void ensure_clipboard_monitor();
  // The viewer's text, latest wins; starts the writer when none runs.
  void queue_clipboard_write(std::string text);
  // Puts the text on the clipboard and reads it back, at most three
  // attempts. The caller holds input_lock().
  Result<void> write_clipboard_verified(std::string_view text) override;

  // One round of the monitor as its thread runs it, for whichever
  // broadcast has listeners (benchmarks time it).
  void monitor_round();

  std::string last_text() const;
  bool monitor_running() const;
  bool writer_running() const;

 private:
  void monitor_thread(uint64_t generation);
  void writer_thread(uint64_t generation);
  // One round of the monitor: reads what someone listens for.
  void poll_text();
  void poll_image();
  // Sleeps one poll interval; false when the hub is going away.
  bool sleep_interval();

  platform::Clipboard& clipboard_;
  const ClipboardTimings times_;
  BroadcastSender<std::string> text_tx_;
  BroadcastSender<PngBytes> image_tx_;

  mutable std::mutex last_text_mu_;
  std::string last_text_;
  std::mutex last_image_mu_;
  uint64_t last_image_hash_ = 0;
  std::optional<std::pair<uint32_t, uint32_t>> last_oversized_;  // monitor thread only
  // The clipboard's change marks at the last successful reads (monitor
  // thread only).
  std::optional<uint64_t> text_mark_, image_mark_;

  mutable std::mutex monitor_mu_;
  uint64_t monitor_generation_ = 0;
  bool monitor_running_ = false;
  std::thread monitor_;

  std::mutex pending_mu_;
  std::optional<std::string> pending_;
  mutable std::mutex writer_mu_;
  uint64_t writer_generation_ = 0;
  bool writer_running_ = false;
  std::thread writer_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

// The process's hub on the system clipboard, created on first use and
// never destroyed.
ClipboardHub& init_clipboard_hub();
// The same hub as the injector's paste sees it.
ClipboardPaste& clipboard_paste();

// The clipboard image fingerprint: SipHash-1-3 (key 0) over width, height
// and the byte count (64-bit little-endian each), then every byte.
uint64_t clipboard_image_fingerprint(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace kelvo::agent
