#pragma once
// The remote operations "open", "write", "rename" and "clip" (bodies; the
// dispatcher runs them inside the idempotency store), and the tolerant
// base64 decoder of "write" and "print".

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/fleet/effect_limits.h"

namespace kelvo::agent::fleet {

// Standard alphabet; line feeds, carriage returns and "=" skipped anywhere;
// any other byte fails; left-over bits dropped.
std::optional<std::string> base64_decode(std::string_view text);

// USERPROFILE, else HOME, else "/"; its "Downloads" folder.
std::filesystem::path received_files_dir();

// The last component of a sent name ("\" and "/" separate, a drive prefix
// goes); `fallback` when nothing usable is left.
std::string sent_file_name(std::string_view name, std::string_view fallback);

// A file sent inline with an operation ("name" and "b64"): its name (else
// `fallback`) and bytes within the direct-transfer limit, or the error value
// the operation answers with.
struct SentFile {
  std::string name;
  std::string bytes;
};
std::variant<SentFile, nlohmann::json> read_sent_file(const nlohmann::json& args, std::string_view fallback,
                                                      const EffectLimits& limits);

// Why "open" refuses a resolved file, or nothing: the listed extensions,
// "desktop"/"run"/"appimage", and any file with an execute bit.
std::optional<std::string> refused_open_reason(const std::filesystem::path& resolved);

// Writes `bytes` to the first free "{} ({}){}" name in `folder` without ever
// replacing an entry: a temporary file first, then a rename that fails on an
// existing name (the next counter is tried). A failure leaves no file.
nlohmann::json write_new_file(const std::filesystem::path& folder, const std::string& name, std::string_view bytes,
                              std::filesystem::path* written = nullptr);

nlohmann::json fleet_op_open(const nlohmann::json& args, const EffectLimits& limits = {});
nlohmann::json fleet_op_write(const nlohmann::json& args, const EffectLimits& limits = {});
nlohmann::json fleet_op_rename(const nlohmann::json& args);
nlohmann::json fleet_op_clip(const nlohmann::json& args, const EffectLimits& limits = {});

// Under the `fleet` command the process ends right after the operation: a
// clip is then held by a small owner process until another program takes the
// clipboard.
void set_clip_outlives_process(bool on);

}  // namespace kelvo::agent::fleet
