#pragma once
// Printing: the remote operation "print" (documents sent inline, stored in
// the print spool), the print job of a file a viewer sent for printing, the
// spool folder and its sweep. Documents go to the print system through lp.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/files/upload_services.h"
#include "agent/fleet/effect_limits.h"
#include "common/result.h"

namespace kelvo::agent {

// The private temporary folder's "Kelvo-print" (created with it, 0700).
std::filesystem::path print_spool_dir();
// Removes spool files last written more than `age` ago; failures are skipped.
void sweep_print_spool(std::chrono::seconds age = fleet::EffectLimits{}.spool_age);
// The spool for the files channel's print uploads.
std::shared_ptr<PrintSpool> fleet_print_spool();

// Hands one file to lp ("-d" printer when named, "-n" copies clamped to
// 1..99); the file must be a regular file. Succeeds with "sent to the
// printer"; fails with "{} is not a file", lp's start error, or its trimmed
// standard error.
Result<std::string> print_file(const std::filesystem::path& path, const std::string& printer, uint32_t copies,
                               const fleet::EffectLimits& limits = {});

// The print job of a received file: prints it when it is a regular file in
// the spool or in home (the agent's own folders excepted), logs, and hands
// the "print-result" text to `send`.
struct ReceivedPrint {
  std::string path;
  std::string printer;
  std::string session_label;
  uint32_t copies = 1;
  bool cleanup = false;
};
void print_received_file(const ReceivedPrint& job, const std::function<void(std::string)>& send,
                         const fleet::EffectLimits& limits = {});

namespace fleet {
nlohmann::json fleet_op_print(const nlohmann::json& args, const EffectLimits& limits = {});
}

}  // namespace kelvo::agent
