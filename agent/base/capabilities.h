#pragma once
// What a viewer may do on this computer, as granted by the service, and
// whether a session may start without the local user's approval. Pure
// functions of the JSON the service sent.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelvo::agent {

struct CapabilitySet {
  bool view = false;
  bool control = false;
  bool clipboard = false;
  bool files = false;
  bool terminal = false;
  bool power = false;
  bool audio = false;
  bool printing = false;
  bool operator==(const CapabilitySet&) const = default;
};

// From the "capabilities" member of "incoming"; nullptr when the key is missing.
CapabilitySet capabilities_from_json(const nlohmann::json* value);
inline CapabilitySet capabilities_from_json(const std::optional<nlohmann::json>& value) {
  return capabilities_from_json(value ? &*value : nullptr);
}

// From the "scopes" member, in MAYDAY mode: only view, and control on top of it.
CapabilitySet capabilities_from_scopes(const nlohmann::json* value);
inline CapabilitySet capabilities_from_scopes(const std::optional<nlohmann::json>& value) {
  return capabilities_from_scopes(value ? &*value : nullptr);
}

// The eight flags as a JSON object of booleans.
nlohmann::json capability_set_json(const CapabilitySet& set);

// Whether the session may start unattended. Admission passes "scopes" when
// present, else "capabilities" when present, else nothing.
bool unattended_allowed(const nlohmann::json* value);
inline bool unattended_allowed(const std::optional<nlohmann::json>& value) {
  return unattended_allowed(value ? &*value : nullptr);
}

bool contains_control(const std::vector<std::string>& scopes);

}  // namespace kelvo::agent
