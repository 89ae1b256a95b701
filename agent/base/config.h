#pragma once
// The agent's data directory and its enrollment record, agent.json.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::agent {

// The enrollment record, members in file order.
struct AgentConfig {
  std::string signaling_url;
  std::string device_id;
  std::string key;  // the plain device key in memory; protected in the file
  std::string name;
  bool experimental_hyprland_host = false;

  bool operator==(const AgentConfig&) const = default;
};

// The data directory (see platform::agent_data_dir). Not created here.
std::filesystem::path agent_config_dir();

// agent_config_dir() / "agent.json".
std::filesystem::path agent_config_path();

// Reads agent.json and returns the record with the plain device key.
Result<AgentConfig> load_agent_config();

// Writes agent.json (0600, folder 0700, replaced atomically) with the device
// key protected for the current user.
Result<void> save_agent_config(const AgentConfig& config);

// Decodes the file text strictly: one object (or the five values as an
// array), unknown members skipped, duplicates and missing required members
// refused; errors end with " at line L column C". The key comes back as
// stored (see device_key_from_stored).
Result<AgentConfig> decode_agent_config(std::string_view text);

// The file text: "{", one two-space-indented member per line in record
// order, "}" with no line end after it. `stored.key` is written as given.
std::string encode_agent_config_file(const AgentConfig& stored);

// The device key at rest: kProtectedKeyPrefix + Base64 of the protected key.
inline constexpr std::string_view kProtectedKeyPrefix = "protected:v1:";
Result<std::string> device_key_to_stored(std::string_view plain_key);
// A value without the prefix is a plain key from an older file, used as is.
Result<std::string> device_key_from_stored(std::string_view stored_key);

}  // namespace kelvo::agent
