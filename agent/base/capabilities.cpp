#include "agent/base/capabilities.h"

#include <algorithm>
#include <string_view>

namespace kelvo::agent {
namespace {

using nlohmann::json;

// The flag a capability name grants; nullptr for names the agent does not know.
bool* flag_named(CapabilitySet& set, std::string_view name) {
  if (name == "view" || name == "screen") return &set.view;
  if (name == "control" || name == "input") return &set.control;
  if (name == "clipboard") return &set.clipboard;
  if (name == "files" || name == "file-transfer") return &set.files;
  if (name == "terminal" || name == "exec") return &set.terminal;
  if (name == "power") return &set.power;
  if (name == "audio") return &set.audio;
  if (name == "print" || name == "printing") return &set.printing;
  return nullptr;
}

void grant_names(CapabilitySet& set, const json& names) {
  for (const json& element : names) {
    if (!element.is_string()) continue;
    if (bool* flag = flag_named(set, element.get_ref<const std::string&>())) *flag = true;
  }
}

bool is_true(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool holds_string(const json& array, std::string_view text) {
  return std::any_of(array.begin(), array.end(),
                     [&](const json& e) { return e.is_string() && e.get_ref<const std::string&>() == text; });
}

void apply_object(CapabilitySet& set, const json& object) {
  if (is_true(object, "all")) {
    set = CapabilitySet{true, true, true, true, true, true, true, true};
  } else if (auto allowed = object.find("allowed"); allowed != object.end() && allowed->is_array()) {
    grant_names(set, *allowed);
  }
  // nlohmann objects iterate in key order, so of two keys naming one flag
  // the one that sorts last wins.
  for (const auto& [key, value] : object.items()) {
    if (!value.is_boolean()) continue;
    if (bool* flag = flag_named(set, key)) *flag = value.get<bool>();
  }
}

}  // namespace

CapabilitySet capabilities_from_json(const json* value) {
  if (!value || value->is_null()) {
    CapabilitySet all_but_audio{true, true, true, true, true, true, false, true};
    return all_but_audio;
  }
  CapabilitySet set;
  if (value->is_array()) grant_names(set, *value);
  if (value->is_object()) apply_object(set, *value);

  // Printing follows file transfer unless the service said otherwise.
  bool printing_explicit = false;
  if (value->is_object()) {
    auto it = value->find("printing");
    printing_explicit = it != value->end() && it->is_boolean();
  }
  if (!printing_explicit) set.printing = set.files;
  return set;
}

CapabilitySet capabilities_from_scopes(const json* value) {
  CapabilitySet set;
  if (!value || !value->is_array() || value->empty() || value->size() > 2) return set;
  bool view = false;
  bool control = false;
  for (const json& e : *value) {
    if (!e.is_string()) return set;
    const auto& scope = e.get_ref<const std::string&>();
    if (scope == "view") {
      view = true;
    } else if (scope == "control") {
      control = true;
    } else {
      return set;
    }
  }
  set.view = view;
  set.control = view && control;
  return set;
}

json capability_set_json(const CapabilitySet& set) {
  return json{{"view", set.view},         {"control", set.control}, {"clipboard", set.clipboard},
              {"files", set.files},       {"terminal", set.terminal}, {"power", set.power},
              {"audio", set.audio},       {"printing", set.printing}};
}

bool unattended_allowed(const json* value) {
  if (!value || value->is_null()) return true;
  if (value->is_object()) {
    if (is_true(*value, "all") || is_true(*value, "unattended")) return true;
    auto allowed = value->find("allowed");
    return allowed != value->end() && allowed->is_array() && holds_string(*allowed, "unattended");
  }
  if (value->is_array()) return holds_string(*value, "unattended");
  return false;
}

bool contains_control(const std::vector<std::string>& scopes) {
  return std::find(scopes.begin(), scopes.end(), "control") != scopes.end();
}

}  // namespace kelvo::agent
