#include "app/quick_support/quick_support_handlers.h"

#include "app/quick_support/mayday_control.h"
#include "app/quick_support/mayday_status.h"
#include "app/shell/page_reply.h"

namespace kelvo::app {
namespace {

nlohmann::json status_or_error(const Result<QuickSupportState>& r) {
  return r ? mayday_status_reply(*r) : error_reply(r.error().message());
}

nlohmann::json open_scanner(const QuickSupportDeps& d) {
  const std::string url = d.child->config().service_base_url + "/connect";
  if (!d.open_url) return error_reply("couldn't open the MAYDAY helper page: no browser in this build");
  if (auto opened = d.open_url(url); !opened) {
    return error_reply("couldn't open the MAYDAY helper page: " + opened.error().message());
  }
  return {{"ok", true}};
}

}  // namespace

std::optional<nlohmann::json> handle_quick_support_request(const Req& request, const QuickSupportDeps& d) {
  MaydayChild& child = *d.child;
  if (const auto* start = std::get_if<req::StartMayday>(&request)) return status_or_error(start_mayday(child, start->access));
  if (std::holds_alternative<req::MaydayStatus>(request)) {
    std::lock_guard guard(child.lock());
    return mayday_status_reply(mayday_status_snapshot(child));
  }
  if (const auto* respond = std::get_if<req::RespondMayday>(&request)) {
    std::lock_guard guard(child.lock());
    return status_or_error(respond_mayday(child, *respond));
  }
  if (std::holds_alternative<req::RotateMayday>(request)) {
    std::lock_guard guard(child.lock());
    return status_or_error(rotate_mayday(child));
  }
  if (std::holds_alternative<req::StopMayday>(request)) {
    std::lock_guard guard(child.lock());
    return status_or_error(stop_mayday(child, true));
  }
  if (std::holds_alternative<req::OpenMaydayScanner>(request)) return open_scanner(d);
  return std::nullopt;
}

PageHandlers quick_support_page_handlers(QuickSupportDeps deps, PageHandlers fallback) {
  auto shared = std::make_shared<QuickSupportDeps>(std::move(deps));
  auto chain = [shared](std::function<nlohmann::json(const Req&)> next) {
    return [shared, next = std::move(next)](const Req& r) {
      if (auto reply = handle_quick_support_request(r, *shared)) return std::move(*reply);
      return next(r);
    };
  };
  fallback.request = chain(std::move(fallback.request));
  fallback.local_control = chain(std::move(fallback.local_control));
  return fallback;
}

bool is_quick_support_busy(const QuickSupportState& s) {
  return s.running || s.stopping || s.hideRetiredInvite || s.pendingApproval || !s.activeScopes.empty();
}

bool quick_support_busy(MaydayChild& child) {
  std::lock_guard guard(child.lock());
  return is_quick_support_busy(mayday_status_snapshot(child));
}

}  // namespace kelvo::app
