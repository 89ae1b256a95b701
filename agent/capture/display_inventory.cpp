#include "agent/capture/display_inventory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "agent/capture/display_id.h"
#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

std::string handles_text(const std::vector<MonitorHandle>& handles) { return fmt::format("{}", handles); }

uint32_t side(int64_t from, int64_t to) { return to > from ? static_cast<uint32_t>(std::min<int64_t>(to - from, UINT32_MAX)) : 0; }

}  // namespace

DisplayInventory::DisplayInventory(platform::ScreenCaptureLayer& layer, platform::DisplayConfig& config,
                                   DisplayTimings timings)
    : layer_(layer), config_(config), timings_(timings) {}

DisplayScan DisplayInventory::scan() {
  DisplayScan result;
  if (!layer_.supported()) return result;
  struct Entry {
    std::string name, id;
    MonitorHandle handle;
    uint32_t capture_id;
  };
  std::vector<Entry> entries;
  for (const platform::MonitorTarget& t : layer_.targets()) {
    Entry e{t.name.empty() ? fmt::format("Display {}", t.id) : t.name, {}, t.handle, t.id};
    std::optional<std::string> path;
    if (!t.name.empty()) path = config_.device_path(t.name);
    e.id = path ? stable_display_id(*path) : ephemeral_display_id(t.handle);
    entries.push_back(std::move(e));
  }
  // Count ids, each monitor handle only at its first occurrence.
  std::map<std::string, int> id_count;
  std::set<MonitorHandle> counted;
  for (const Entry& e : entries)
    if (counted.insert(e.handle).second) ++id_count[e.id];

  std::set<MonitorHandle> seen;
  for (Entry& e : entries) {
    if (!seen.insert(e.handle).second) {
      LOG_WARN(kCaptureLog, "displays: duplicate native handle ignored");
      continue;
    }
    if (id_count[e.id] >= 2) e.id = collision_display_id(e.handle);
    if (!valid_display_id(e.id)) {
      LOG_WARN(kCaptureLog, "displays: generated an invalid stable id — display ignored");
      continue;
    }
    DisplayInfo info;
    info.id = std::move(e.id);
    info.name = std::move(e.name);
    if (auto r = config_.monitor_bounds(e.handle)) {
      info.width = side(r->left, r->right);
      info.height = side(r->top, r->bottom);
    }
    info.native_handle = e.handle;
    info.capture_id = e.capture_id;
    result.displays.push_back(std::move(info));
  }
  result.capture_supported = true;
  return result;
}

std::vector<DisplayInfo> DisplayInventory::cached() {
  {
    std::lock_guard lock(cache_mu_);
    if (cache_) return *cache_;
  }
  // Scanned without any lock held; a racing first use may scan twice, the
  // first to finish fills the cache.
  DisplayScan s = scan();
  std::lock_guard lock(cache_mu_);
  if (!cache_) cache_ = std::move(s.displays);
  return *cache_;
}

std::vector<MonitorHandle> DisplayInventory::signature() {
  std::vector<MonitorHandle> handles = config_.monitor_handles();
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

void DisplayInventory::init() {
  DisplayScan s = scan();
  bool conclusive = s.capture_supported && !s.displays.empty();
  {
    std::lock_guard lock(cache_mu_);
    cache_ = std::move(s.displays);
  }
  std::vector<MonitorHandle> sig = signature();
  conclusive = conclusive && !sig.empty();
  if (!conclusive)
    LOG_WARN(kCaptureLog, "displays: startup inventory was inconclusive; leaving the display-set baseline dirty");
  std::lock_guard lock(baseline_mu_);
  if (conclusive) {
    baseline_ = std::move(sig);
  } else {
    baseline_.reset();
  }
}

void DisplayInventory::capture_ended() {
  // Counted down first: a rescan that sees no live capture then also sees
  // the end time (or an older one).
  {
    std::lock_guard lock(end_mu_);
    last_capture_end_ = std::chrono::steady_clock::now();
  }
  uint64_t v = live_captures_.load();
  while (v > 0 && !live_captures_.compare_exchange_weak(v, v - 1)) {
  }
}

RescanOutcome DisplayInventory::rescan() {
  std::vector<MonitorHandle> sig = signature();
  uint64_t live = live_captures_.load();
  bool ended_recently = false;
  {
    std::lock_guard lock(end_mu_);
    ended_recently = last_capture_end_ && std::chrono::steady_clock::now() - *last_capture_end_ < timings_.capture_grace;
  }
  std::optional<std::vector<MonitorHandle>> baseline;
  {
    std::lock_guard lock(baseline_mu_);
    baseline = baseline_;
  }
  if (sig.empty() || (baseline && *baseline == sig)) return RescanOutcome::Unchanged;

  if (live != 0 || ended_recently) {
    std::lock_guard lock(pending_mu_);
    if (pending_ && *pending_ == sig) return RescanOutcome::Retry;
    LOG_INFO(kCaptureLog,
             "displays: set changed to {} while capture was live — re-scan deferred to the next safe moment",
             handles_text(sig));
    pending_ = sig;
    return RescanOutcome::Retry;
  }

  DisplayScan s = scan();
  if (s.capture_supported && !s.displays.empty()) {
    size_t count = s.displays.size();
    {
      std::lock_guard lock(cache_mu_);
      cache_ = std::move(s.displays);
    }
    {
      std::lock_guard lock(baseline_mu_);
      baseline_ = sig;
    }
    LOG_INFO(kCaptureLog, "displays: set changed {} -> {} — re-enumerated, {} display(s)",
             handles_text(baseline.value_or(std::vector<MonitorHandle>{})), handles_text(sig), count);
    return RescanOutcome::Changed;
  }
  if (!s.capture_supported && !s.displays.empty()) {
    size_t count = s.displays.size();
    {
      std::lock_guard lock(cache_mu_);
      cache_ = std::move(s.displays);
    }
    LOG_WARN(kCaptureLog,
             "displays: using a temporary CoreGraphics inventory for {} display(s); ScreenCaptureKit discovery will "
             "retry",
             count);
    return RescanOutcome::Retry;
  }
  LOG_WARN(kCaptureLog,
           "displays: re-scan returned no inventory while CoreGraphics still reports {} display(s); retaining the last "
           "display list and retrying",
           sig.size());
  return RescanOutcome::Retry;
}

std::optional<RectF> DisplayInventory::monitor_rect(size_t index) {
  std::vector<DisplayInfo> list = cached();
  if (index >= list.size() || list[index].native_handle == 0) return std::nullopt;
  auto r = config_.monitor_bounds(list[index].native_handle);
  if (!r) return std::nullopt;
  double w = double(r->right - r->left), h = double(r->bottom - r->top);
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  return RectF{double(r->left), double(r->top), w, h};
}

std::optional<RectF> DisplayInventory::virtual_desktop_rect() {
  auto r = config_.virtual_screen();
  if (!r) return std::nullopt;
  double w = double(r->right - r->left), h = double(r->bottom - r->top);
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  return RectF{double(r->left), double(r->top), w, h};
}

DisplayInventory& display_inventory_state() {
  static DisplayInventory inventory(platform::screen_capture_layer(), platform::display_config());
  return inventory;
}

DisplayScan display_inventory() { return display_inventory_state().scan(); }
std::vector<DisplayInfo> cached_displays() { return display_inventory_state().cached(); }
void init_display_inventory() { display_inventory_state().init(); }
RescanOutcome rescan_displays() { return display_inventory_state().rescan(); }
std::vector<MonitorHandle> display_set_signature() { return display_inventory_state().signature(); }
std::optional<RectF> monitor_rect(size_t index) { return display_inventory_state().monitor_rect(index); }
std::optional<RectF> virtual_desktop_rect() { return display_inventory_state().virtual_desktop_rect(); }

}  // namespace kelvo::agent
