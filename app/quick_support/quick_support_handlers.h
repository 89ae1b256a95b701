#pragma once
// The page's Quick Support commands: startMayday, maydayStatus,
// rotateMayday and openMaydayScanner on the request queue; respondMayday
// and stopMayday on the local-control queue (and on the request queue when
// one arrives there).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/quick_support/mayday_child.h"
#include "app/shell/page_workers.h"
#include "app/shell/req.h"

namespace kelvo::app {

struct QuickSupportDeps {
  std::shared_ptr<MaydayChild> child;
  // Starts opening a URL in the desktop's browser without waiting for it;
  // the error says why it could not start.
  std::function<Result<void>(const std::string& url)> open_url;
};

// The reply for the six commands above; nullopt for every other command.
std::optional<nlohmann::json> handle_quick_support_request(const Req& request, const QuickSupportDeps& deps);

// `fallback` with the Quick Support commands answered here, on both the
// request and the local-control queues.
PageHandlers quick_support_page_handlers(QuickSupportDeps deps, PageHandlers fallback);

// Whether Quick Support keeps an update from installing: a child runs, a
// stop is under way, a used or retired invitation is not yet replaced or
// revoked, a request waits for the user or a session runs.
bool is_quick_support_busy(const QuickSupportState& snapshot);
// The same from a fresh snapshot, under the MaydayChild lock.
bool quick_support_busy(MaydayChild& child);

}  // namespace kelvo::app
