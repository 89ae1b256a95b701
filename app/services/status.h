#pragma once
// What the app reports about itself: the agent's agent.json as the app reads
// it, and the status object the page polls.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo::app {

inline constexpr const char* kAppVersion = "0.14.28";

// The app data folder (created when missing; a failure is ignored) and its
// agent.json: the folder the agent children use too.
std::filesystem::path data_folder();
std::filesystem::path agent_json_path();

// The enrolled name ("This PC" when agent.json has a device id but no name
// text), or nullopt when agent.json holds no non-empty device id. A missing,
// unreadable or invalid file counts as empty.
std::optional<std::string> enrolled_machine_name(const std::filesystem::path& agent_json);
// "device_id" when it is a text, else empty.
std::string this_device_id(const std::filesystem::path& agent_json);

struct StatusInputs {
  // From the saved account.
  std::string email = {};
  std::string token = {};
  std::string machine_name = {};
  bool removed_from_account = false;       // the agent reported it was removed
  bool agent_run_alive = false;
  bool autostart = false;
  // The saved session is in a keyring that is still locked.
  bool keyring_locked = false;
};

// The status object; reads agent.json once.
nlohmann::json build_status(const StatusInputs& in, const std::filesystem::path& agent_json);

}  // namespace kelvo::app
