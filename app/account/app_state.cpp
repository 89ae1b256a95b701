#include "app/account/app_state.h"

#include <set>

#include "app/services/status.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/json.h"

namespace kelvo::app {
bool top_level_names_unique(std::string_view text) {
  std::set<std::string> seen;
  bool unique = true;
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      if (!seen.insert(parsed.get<std::string>()).second) unique = false;
    }
    return true;
  };
  [[maybe_unused]] auto ignored = nlohmann::json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  return unique;
}

std::filesystem::path app_state_path() { return data_folder() / "app.json"; }

AppJson parse_app_json(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object() || !top_level_names_unique(text)) return {};
  const auto& j = *parsed;
  auto email = j.find("email");
  auto name = j.find("machine_name");
  if (email == j.end() || !email->is_string() || name == j.end() || !name->is_string()) return {};
  AppJson out{email->get<std::string>(), name->get<std::string>(), {}};
  auto token = j.find("token");
  if (token != j.end()) {
    if (!token->is_string()) return {};
    out.legacy_token = token->get<std::string>();
  }
  return out;
}

AppJson read_app_json(const std::filesystem::path& path) {
  auto text = read_file(path, 1 << 20);
  if (!text) return {};
  return parse_app_json(*text);
}

std::string app_json_text(const AppState& state) {
  nlohmann::ordered_json j;
  j["email"] = state.email;
  j["machine_name"] = state.machine_name;
  return to_indented(j);
}

Result<void> save_app_state(const std::filesystem::path& path, const AppState& state) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return write_file_atomic(path, app_json_text(state));
}

bool valid_account_session(std::string_view session) {
  if (session.empty() || session.size() > kMaxCredentialBytes) return false;
  for (char c : session) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kelvo::app
