#include "app/services/tray_machine_list.h"

#include "common/json.h"

namespace kelvo::app {

void RefreshSignal::send() {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  cv_.notify_one();
}

void RefreshSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

RefreshSignal::Wait RefreshSignal::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return pending_ > 0 || closed_; });
  if (pending_ > 0) {
    pending_ = 0;
    return Wait::Message;
  }
  return closed_ ? Wait::Closed : Wait::Timeout;
}

std::vector<TrayMachine> tray_items(const nlohmann::json& reply, const std::string& this_device_id) {
  std::vector<TrayMachine> out;
  if (!reply.is_object()) return out;
  auto list = reply.find("machines");
  if (list == reply.end() || !list->is_array()) return out;
  for (const auto& m : *list) {
    if (!m.is_object()) continue;
    auto id = m.find("deviceId");
    if (id == m.end() || !id->is_string()) continue;
    const auto& device_id = id->get_ref<const std::string&>();
    if (!this_device_id.empty() && device_id == this_device_id) continue;
    auto name = m.find("name");
    auto online = m.find("online");
    out.push_back({device_id, name != m.end() && name->is_string() ? name->get<std::string>() : "PC",
                   online != m.end() && online->is_boolean() && online->get<bool>()});
  }
  return out;
}

void run_tray_machine_list(const TrayListDeps& deps, RefreshSignal& signal) {
  bool shown = false;
  for (;;) {
    const std::string session = deps.account->token();
    if (session.empty()) {
      if (shown) {
        if (!deps.post({})) return;
        shown = false;
      }
    } else {
      auto o = call_service(deps.endpoint, deps.endpoint.service, "GET", "/api/machines", session, std::nullopt);
      shown = true;
      if (o.kind == CallOutcome::Kind::Ok) {
        if (auto body = parse_json_strict(o.body)) {
          const std::string id = deps.this_device_id ? deps.this_device_id() : std::string();
          if (!deps.post(tray_items(*body, id))) return;
        }
      } else if (o.kind == CallOutcome::Kind::Http && o.status == 401) {
        if (deps.account->retire_if_current(session)) {
          if (!deps.post({})) return;
          shown = false;
        }
      }
    }
    if (signal.wait(deps.config.period) == RefreshSignal::Wait::Closed) return;
  }
}

}  // namespace kelvo::app
