#include "tests/support/app_driver/test_handlers.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace kelvo::test {

app::PageHandlers test_page_handlers(app::PageHandlers base) {
  app::PageHandlers handlers = std::move(base);
  auto fallback = handlers.request;
  handlers.request = [fallback](const app::Req& r) -> nlohmann::json {
    if (const auto* open = std::get_if<app::req::OpenViewer>(&r)) {
      unsigned ms = 0;
      std::from_chars(open->deviceId.data(), open->deviceId.data() + open->deviceId.size(), ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return {{"ok", true}, {"echo", open->name}};
    }
    if (const auto* fleet = std::get_if<app::req::Fleet>(&r)) {
      if (fleet->op == "pad" && fleet->body.is_number_unsigned()) {
        return {{"ok", true}, {"pad", std::string(fleet->body.get<std::size_t>(), 'x')}};
      }
      if (fleet->op == "array") return nlohmann::json::array({1, 2});
    }
    return fallback(r);
  };
  auto local = handlers.local_control;
  handlers.local_control = [local](const app::Req& r) -> nlohmann::json {
    if (std::holds_alternative<app::req::StopMayday>(r)) return {{"ok", true}, {"stopped", true}};
    return local(r);
  };
  return handlers;
}

}  // namespace kelvo::test
