#pragma once
// The computer's printers, read from the print system (CUPS's lpstat).

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace kelvo::agent {

// One printer; shared with the control channel's printer answer.
struct PrinterInfo {
  bool is_default = false;
  std::string description;  // the name again
  std::string name;
};

// {"default","description","name"}, keys sorted.
inline nlohmann::json printer_info_json(const PrinterInfo& printer) {
  return {{"default", printer.is_default}, {"description", printer.description}, {"name", printer.name}};
}
nlohmann::json printers_json(const std::vector<PrinterInfo>& printers);

// The printers in the order the print system lists them, the default one
// marked. Never fails: when lpstat cannot be started the list is empty and a
// warning is logged. Blocks until both queries have ended (each is killed at
// `limit`).
std::vector<PrinterInfo> list_printers(std::chrono::milliseconds limit = std::chrono::seconds(30));

// The list from lpstat's two answers: destination names one a line, and the
// default destination line.
std::vector<PrinterInfo> parse_printer_list(std::string_view names_output, std::string_view default_output);

}  // namespace kelvo::agent
