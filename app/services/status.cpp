#include "app/services/status.h"

#include "common/file_io.h"
#include "common/json.h"
#include "platform/paths.h"

namespace kelvo::app {
namespace {

nlohmann::json read_agent_json(const std::filesystem::path& path) {
  auto text = read_file(path, 1 << 20);
  if (!text) return nlohmann::json::object();
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

std::optional<std::string> enrolled_name(const nlohmann::json& j) {
  auto id = j.find("device_id");
  if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  auto name = j.find("name");
  if (name != j.end() && name->is_string()) return name->get<std::string>();
  return std::string("This PC");
}

}  // namespace

std::filesystem::path data_folder() {
  std::filesystem::path dir = platform::agent_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::filesystem::path agent_json_path() { return data_folder() / "agent.json"; }

std::optional<std::string> enrolled_machine_name(const std::filesystem::path& agent_json) {
  return enrolled_name(read_agent_json(agent_json));
}

std::string this_device_id(const std::filesystem::path& agent_json) {
  const auto j = read_agent_json(agent_json);
  auto id = j.find("device_id");
  if (id != j.end() && id->is_string()) return id->get<std::string>();
  return {};
}

nlohmann::json build_status(const StatusInputs& in, const std::filesystem::path& agent_json) {
  const auto name = enrolled_name(read_agent_json(agent_json));
  nlohmann::json status = {
      {"enrolled", !in.removed_from_account && name.has_value()},
      {"signedIn", !in.email.empty() && !in.token.empty()},
      {"email", in.email},
      {"machineName", name ? *name : in.machine_name},
      {"agentRunning", !in.removed_from_account && in.agent_run_alive},
      {"autostart", in.autostart},
      {"version", kAppVersion},
      {"error", in.removed_from_account ? "This PC is no longer on your Kelvo account — it was removed from the portal. "
                                          "Reopen Kelvo and sign in again."
                                        : ""},
  };
  // Only when it holds: the sign-in screen then says why the saved sign-in is not used.
  if (in.keyring_locked) status["keyringLocked"] = true;
  return status;
}

}  // namespace kelvo::app
