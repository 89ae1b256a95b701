#include "agent/fleet/printing.h"

#include "agent/files/files_helpers.h"
#include "common/log.h"
#include "platform/process.h"

namespace kelvo::agent {
namespace {

constexpr std::string_view kDefaultPrefix = "system default destination:";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlank) - start + 1);
}

Result<platform::RunOutput> lpstat(const char* option, std::chrono::milliseconds limit) {
  platform::RunOptions options;
  // Untranslated answers: the default line is matched by its text.
  options.spawn.env_set = {"LC_ALL=C"};
  options.timeout = limit;
  options.capture_limit = 1024 * 1024;
  return platform::run_process({"lpstat", option}, options);
}

}  // namespace

nlohmann::json printers_json(const std::vector<PrinterInfo>& printers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& printer : printers) list.push_back(printer_info_json(printer));
  return list;
}

std::vector<PrinterInfo> parse_printer_list(std::string_view names_output, std::string_view default_output) {
  std::string default_name;
  const std::string defaults = utf8_lossy(default_output);
  for (size_t start = 0; start < defaults.size();) {
    size_t end = defaults.find('\n', start);
    if (end == std::string::npos) end = defaults.size();
    std::string_view line = trim(std::string_view(defaults).substr(start, end - start));
    if (line.starts_with(kDefaultPrefix)) default_name = trim(line.substr(kDefaultPrefix.size()));
    start = end + 1;
  }

  std::vector<PrinterInfo> printers;
  const std::string names = utf8_lossy(names_output);
  for (size_t start = 0; start < names.size();) {
    size_t end = names.find('\n', start);
    if (end == std::string::npos) end = names.size();
    std::string_view name = trim(std::string_view(names).substr(start, end - start));
    start = end + 1;
    if (name.empty()) continue;
    printers.push_back(PrinterInfo{!default_name.empty() && name == default_name, std::string(name), std::string(name)});
  }
  return printers;
}

std::vector<PrinterInfo> list_printers(std::chrono::milliseconds limit) {
  auto names = lpstat("-e", limit);
  if (!names) {
    LOG_WARN("tq_agent::printing", "Get-Printer failed: {}", names.error().message());
    return {};
  }
  auto defaults = lpstat("-d", limit);
  return parse_printer_list(names->out, defaults ? std::string_view(defaults->out) : std::string_view());
}

}  // namespace kelvo::agent
