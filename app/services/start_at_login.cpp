#include "app/services/start_at_login.h"

#include <fmt/format.h>

#include "app/shell/page_reply.h"
#include "platform/autostart.h"

namespace kelvo::app {
namespace {

constexpr const char* kReadError = "couldn't read the start-at-login setting";

std::string change_failure(const std::string& detail, const std::string& base) {
  return "the system could not change the start-at-login setting: " + detail + ". " + base;
}

}  // namespace

Result<bool> autostart_setting(const std::filesystem::path& entry) {
  auto r = platform::read_autostart(entry);
  if (!r) {
    const std::string cause = r.error().message();
    return Error(cause.empty() ? std::string(kReadError) : std::string(kReadError) + ": " + cause);
  }
  return *r;
}

bool autostart_enabled(const std::filesystem::path& entry) {
  auto r = autostart_setting(entry);
  return r && *r;
}

nlohmann::json set_autostart(bool on, const std::filesystem::path& entry, const Result<std::string>& program) {
  if (!program) return error_reply("couldn't locate the Kelvo app: " + program.error().message());
  const Result<void> changed = on ? platform::write_autostart(entry, *program) : platform::remove_autostart(entry);
  const Result<bool> now = autostart_setting(entry);
  if (now && changed) {
    if (*now != on) {
      return error_reply(fmt::format("the system reported start at login {} after it was asked to turn it {}",
                                     *now ? "enabled" : "disabled", on ? "on" : "off"));
    }
  } else if (now) {
    if (on || *now) return error_reply(change_failure(changed.error().message(), "the system rejected the start-at-login change"));
  } else if (changed) {
    return error_reply(now.error().message());
  } else {
    return error_reply(change_failure(changed.error().message(), now.error().message()));
  }
  return {{"ok", true}, {"autostart", autostart_enabled(entry)}};
}

}  // namespace kelvo::app
