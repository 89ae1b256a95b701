#pragma once
// One printer of the computer, as both the remote operation "printers" and
// the control channel's printer list answer it.

#include <nlohmann/json.hpp>

#include <string>

namespace kelvo::agent {

struct PrinterInfo {
  std::string name;
  std::string description;  // the name again
  bool is_default = false;
};

// {"default","description","name"}, keys sorted.
inline nlohmann::json printer_info_json(const PrinterInfo& printer) {
  return nlohmann::json{{"default", printer.is_default}, {"description", printer.description}, {"name", printer.name}};
}

}  // namespace kelvo::agent
