#pragma once
// The user's Quick Support commands, each written to the mayday child as one
// line on its standard input after the record shows what the page should see.
// All but sign_out_quick_support_step expect the MaydayChild lock held.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/quick_support/mayday_child.h"
#include "app/shell/req.h"
#include "common/result.h"

namespace kelvo::app {

// One line and its "\n" in a single write. Error texts are the page's.
Result<void> write_mayday_line(MaydayChild& child, std::string_view line);

// The decision line: TQ_MAYDAY_DECISION {"allow":…,"approvalNonce":…,"requestId":…,"stage":…}.
std::string mayday_decision_line(const req::RespondMayday& r);

Result<QuickSupportState> respond_mayday(MaydayChild& child, const req::RespondMayday& r);
Result<QuickSupportState> rotate_mayday(MaydayChild& child);
Result<QuickSupportState> stop_mayday(MaydayChild& child, bool keep_resume);

// Sign-out's first step, under the MaydayChild lock taken here: unattended
// access is not resumed after Quick Support, and a running, unrevoked child
// is stopped. True when a stop was asked for; the error reply text when
// the stop failed (the user then stays signed in).
Result<bool> sign_out_quick_support_step(MaydayChild& child);

}  // namespace kelvo::app
