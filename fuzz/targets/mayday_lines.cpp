// What the app reads from its mayday child: the output stream, cut into
// lines by the bridge splitter and applied to the Quick Support record (the
// payload decoders, the form checks, the invitation checks and the QR code).
// Records (support/records.h):
//   'O' bytes of the child's output, one read's worth; 'E' the output ends;
//   'V' / 'v' the user allows / denies the view stage pending, 'C' / 'c'
//   the control stage, as the page's decision leaves the record.
// A first record 'A' picks the access ("control", else "view") and the line
// cap (its first byte, 0 for the real cap).
// Checks: the lines do not depend on where the reads were cut, and an
// invitation is only ever on display after its checks passed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/quick_support/bridge_line_splitter.h"
#include "app/quick_support/mayday_bridge.h"
#include "app/quick_support/mayday_values.h"
#include "app/quick_support/quick_support_state.h"
#include "fuzz/support/records.h"

using namespace kelvo::app;

namespace {

constexpr std::string_view kBase = "https://kelvo.test";
constexpr std::uint64_t kNow = 1'800'000'000'000;

std::string_view text(const kelvo::fuzz::Record& r) {
  return {reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()};
}

using Lines = std::vector<std::pair<std::string, bool>>;

// The decision as respond_mayday takes it, once its line is written.
void decide(QuickSupportState& s, bool control_stage, bool allow) {
  if (!s.pendingApproval || !s.approval) return;
  const std::string stage = control_stage ? "control" : "view";
  if (s.pendingApproval->stage != stage || s.approval->nextStage != stage) return;
  if (control_stage && !s.approval->viewAllowed) return;
  s.pendingApproval.reset();
  record_mayday_decision(s, control_stage, allow);
}

void check_display(const QuickSupportState& s) {
  if (s.joinUrl.empty() && s.code.empty() && s.qrSvg.empty()) return;
  // Something on display: all of it, and it passed the invitation checks.
  if (!is_join_url(s.joinUrl, kBase) || s.code.size() != 6 || s.qrSvg.rfind("<svg ", 0) != 0 || s.expiresAt <= kNow) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = kelvo::fuzz::split_records(data, size);
  std::size_t cap = 8192;
  QuickSupportState s;
  s.phase = "starting";
  s.access = "view";
  s.generation = 1;
  s.running = true;
  std::size_t first = 0;
  if (!records.empty() && records[0].kind == 'A') {
    const std::string_view a = text(records[0]);
    if (!a.empty() && a[0] != 0) cap = static_cast<unsigned char>(a[0]);
    if (a.size() > 1 && a.substr(1) == "control") s.access = "control";
    first = 1;
  }
  const BridgeContext context{std::string(kBase), [] { return kNow; }};

  // The same output in one read, for the comparison.
  std::string whole;
  for (std::size_t i = first; i < records.size(); ++i) {
    if (records[i].kind == 'O') whole.append(text(records[i]));
    if (records[i].kind == 'E') break;
  }
  Lines expected;
  BridgeLineSplitter once(cap);
  auto collect = [&expected](std::string_view line, bool usable) {
    expected.emplace_back(std::string(line), usable);
    return true;
  };
  once.feed(whole, collect);
  once.finish(collect);

  Lines seen;
  BridgeLineSplitter splitter(cap);
  auto apply = [&](std::string_view line, bool usable) {
    seen.emplace_back(std::string(line), usable);
    if (usable) {
      run_mayday_bridge(s, line, context);
    } else {
      mark_invalid_invitation(s);
    }
    check_display(s);
    return true;
  };
  bool ended = false;
  for (std::size_t i = first; i < records.size() && !ended; ++i) {
    switch (records[i].kind) {
      case 'O': splitter.feed(text(records[i]), apply); break;
      case 'E': ended = true; break;
      case 'V': decide(s, false, true); break;
      case 'v': decide(s, false, false); break;
      case 'C': decide(s, true, true); break;
      case 'c': decide(s, true, false); break;
      default: break;
    }
  }
  splitter.finish(apply);
  if (seen != expected) abort();
  return 0;
}
