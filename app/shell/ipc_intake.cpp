#include "app/shell/ipc_intake.h"

#include "app/shell/local_ui.h"
#include "app/shell/startup_log.h"
#include "common/json.h"

namespace kelvo::app {

namespace {

bool is_bare_command(std::string_view text, std::string_view cmd) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return false;
  const auto& v = *parsed;
  if (!v.is_object() || v.size() != 1) return false;
  auto it = v.find("cmd");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == cmd;
}

}  // namespace

bool is_ui_ready_message(std::string_view text) { return is_bare_command(text, "uiReady"); }

bool is_close_anyway_message(std::string_view text) { return is_bare_command(text, "closeAnyway"); }

void IpcIntake::on_ipc_message(std::string_view sender_uri, std::string_view text) {
  if (!is_local_page_url(sender_uri)) {
    append_startup_log("rejected IPC from a non-local document");
    return;
  }
  if (is_ui_ready_message(text)) {
    flags_->ui_ready.store(true);
    (void)post_(UiReady{});
    return;
  }
  // The window's own business, on the main thread: no worker queue has it.
  if (is_close_anyway_message(text)) {
    (void)post_(CloseAnyway{});
    return;
  }
  if (requests_) requests_(std::string(text));
}

}  // namespace kelvo::app
