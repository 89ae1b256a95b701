#include "app/account/account_handlers.h"

#include <memory>

#include "app/account/account.h"
#include "app/shell/page_reply.h"

namespace kelvo::app {

nlohmann::json sign_out(const AccountDeps& deps) {
  bool mayday_stopping = false;
  if (deps.quick_support_sign_out) {
    auto stopped = deps.quick_support_sign_out();
    if (!stopped) {
      return error_reply("couldn't safely stop Quick Support, so you were not signed out: " +
                         stopped.error().message());
    }
    mayday_stopping = *stopped;
  }
  if (deps.stop_run_child) deps.stop_run_child();
  // The enrollment (agent.json) stays: this PC remains on the account.
  deps.account->sign_out();
  if (deps.tray_refresh) deps.tray_refresh();
  return {{"ok", true}, {"maydayStopping", mayday_stopping}};
}

nlohmann::json start_agent(const AccountDeps& deps) {
  if (deps.quick_support_running && deps.quick_support_running()) {
    return error_reply("stop Quick Support before starting unattended access");
  }
  if (!deps.start_run_child) return error_reply("couldn't start tq-agent: unattended access is not available");
  if (auto started = deps.start_run_child(); !started) return error_reply(started.error().message());
  return {{"ok", true}};
}

nlohmann::json stop_agent(const AccountDeps& deps) {
  if (deps.cancel_agent_resume) deps.cancel_agent_resume();
  if (deps.stop_run_child) deps.stop_run_child();
  return {{"ok", true}};
}

std::optional<nlohmann::json> handle_account_request(const Req& request, const AccountDeps& deps) {
  if (const auto* s = std::get_if<req::SignIn>(&request)) return sign_in(*s, deps);
  if (std::holds_alternative<req::SignOut>(request)) return sign_out(deps);
  if (std::holds_alternative<req::StartAgent>(request)) return start_agent(deps);
  if (std::holds_alternative<req::StopAgent>(request)) return stop_agent(deps);
  return std::nullopt;
}

PageHandlers account_page_handlers(AccountDeps deps, PageHandlers fallback) {
  auto shared = std::make_shared<const AccountDeps>(std::move(deps));
  PageHandlers out = fallback;
  out.request = [shared, next = std::move(fallback.request)](const Req& r) -> nlohmann::json {
    if (auto reply = handle_account_request(r, *shared)) return std::move(*reply);
    return next(r);
  };
  return out;
}

}  // namespace kelvo::app
