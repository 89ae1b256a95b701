#include "app/viewer/open_viewer.h"

#include <thread>
#include <type_traits>

#include "app/shell/page_reply.h"
#include "app/shell/startup_log.h"
#include "app/viewer/service_origin.h"
#include "app/viewer/viewer_process.h"
#include "app/viewer/viewer_ticket.h"
#include "platform/gui/gui_loop.h"

namespace kelvo::app {
namespace {

Result<void> spawn_with(const ViewerDeps& deps, const std::string& address, const std::string& title,
                        const ViewerCredential& credential) {
  return deps.spawn ? deps.spawn(address, title, credential) : spawn_viewer_process(address, title, credential);
}

nlohmann::json open_viewer(const req::OpenViewer& r, const ViewerDeps& deps) {
  const std::string session = deps.account->token();
  auto result = request_viewer_ticket(deps.endpoint, session, r.deviceId);
  if (std::holds_alternative<TicketUnauthorized>(result)) {
    return reauth_reply(*deps.account, session, deps.tray_refresh);
  }
  if (auto* failure = std::get_if<TicketFailure>(&result)) return error_reply(failure->text);
  const auto& credential = std::get<ViewerCredential>(result);
  auto started = spawn_with(deps, viewer_address(deps.endpoint.base_url, r.deviceId), r.name, credential);
  if (!started) return error_reply(started.error().message());
  return {{"ok", true}};
}

void tray_connect(const std::string& device_id, const TrayConnectDeps& d) {
  const std::string session = d.viewer.account ? d.viewer.account->token() : std::string();
  auto result = request_viewer_ticket(d.viewer.endpoint, session, device_id);
  if (auto* credential = std::get_if<ViewerCredential>(&result)) {
    (void)spawn_with(d.viewer, viewer_address(d.viewer.endpoint.base_url, device_id), "Kelvo", *credential);
    return;
  }
  if (std::holds_alternative<TicketUnauthorized>(result)) {
    if (d.viewer.account && d.viewer.account->retire_if_current(session) && d.post_to_main && d.on_session_retired) {
      (void)d.post_to_main(d.on_session_retired);
    }
    return;
  }
  if (d.log) {
    d.log("tray viewer ticket request failed");
  } else {
    append_startup_log("tray viewer ticket request failed");
  }
}

}  // namespace

std::optional<nlohmann::json> handle_viewer_request(const Req& request, const ViewerDeps& deps) {
  if (const auto* r = std::get_if<req::OpenViewer>(&request)) return open_viewer(*r, deps);
  return std::nullopt;
}

ViewerDeps desktop_viewer_deps(std::string base_url) {
  ViewerDeps d;
  d.endpoint = service_endpoint(std::move(base_url));
  return d;
}

PageHandlers viewer_page_handlers(ViewerDeps deps, PageHandlers fallback) {
  auto shared = std::make_shared<const ViewerDeps>(std::move(deps));
  PageHandlers out = fallback;
  out.request = [shared, next = std::move(fallback.request)](const Req& r) -> nlohmann::json {
    if (shared->account) {
      if (auto reply = handle_viewer_request(r, *shared)) return std::move(*reply);
    }
    return next(r);
  };
  return out;
}

void open_viewer_for(const std::string& device_id, const std::shared_ptr<const TrayConnectDeps>& deps) {
  // Not joined: like the app's other background threads it ends with its
  // request or with the process.
  std::thread([device_id, deps] { tray_connect(device_id, *deps); }).detach();
}

std::function<void(const std::string& device_id)> tray_connect_action(TrayConnectDeps deps) {
  auto shared = std::make_shared<const TrayConnectDeps>(std::move(deps));
  return [shared](const std::string& device_id) { open_viewer_for(device_id, shared); };
}

std::function<std::function<void(const TrayMachine&)>(const EventPoster&)> tray_viewer_connect(
    ViewerDeps viewer, std::shared_ptr<RefreshSignal> refresh) {
  return [viewer = std::move(viewer), refresh](const EventPoster& post) {
    TrayConnectDeps d;
    d.viewer = viewer;
    d.post_to_main = [](std::function<void()> work) { return platform::gui_proxy().post(std::move(work)); };
    d.on_session_retired = [post, refresh] {
      refresh->send();
      post(TrayMachines{});
      post(SignInRequired{});
    };
    auto open = tray_connect_action(std::move(d));
    return [open](const TrayMachine& machine) { open(machine.device_id); };
  };
}

}  // namespace kelvo::app
