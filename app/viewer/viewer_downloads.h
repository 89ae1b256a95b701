#pragma once
// Downloads of a viewer window: only from the service itself (https or a blob
// made by a service page), always directly into the user's Downloads folder
// under a cleaned, unique name. Every refusal and every end is one line of
// the start-up diagnostics log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app {

inline constexpr std::string_view kDownloadFallbackName = "Kelvo-download";
inline constexpr std::size_t kDownloadNameChars = 80;
inline constexpr int kDownloadCandidates = 10000;

struct DownloadRules {
  std::string service_base_url;
  // The user's Downloads folder, looked up once; none when not configured.
  std::optional<std::filesystem::path> downloads;
  // Empty: the start-up diagnostics log.
  std::function<void(std::string_view)> log;
};

bool is_trusted_download_url(std::string_view url, std::string_view service_base_url);

// CON, PRN, AUX, NUL, CLOCK$, CONIN$, CONOUT$, COM1..9 and LPT1..9 (also with
// ¹ ² ³), ASCII case ignored, judged on the part before the first dot with
// trailing spaces and dots removed.
bool is_reserved_device_name(std::string_view name);

// `path` lies directly in `folder` (both absolute) and its name is safe: valid
// UTF-8, not empty, ".", "..", nor ending in a space or dot, below 256 UTF-16
// units and at most 255 bytes, no forbidden character, not a reserved name.
bool is_safe_download_path(const std::filesystem::path& folder, const std::filesystem::path& path);

// The suggested name cleaned: its first 80 characters with forbidden
// characters made "_", trailing spaces and dots removed, the fallback name
// for what is left empty, "." or "..", and "_" before a reserved name.
// `name` must be valid UTF-8.
std::string clean_download_name(std::string_view name);

// The candidate name for try n (from 1) of a download with `token`: the stem,
// " (Kelvo-token)" or " (Kelvo-token-n)", and the extension. A stem that
// would make the name longer than 255 bytes is cut on a character boundary.
std::string download_candidate_name(std::string_view cleaned, std::string_view token, int n);

// "{pid}-{Unix ns}-{counter}" with the next value of the process's counter.
std::string next_download_token();

// The download-started rule: the path the download is written to, or none
// when it is cancelled (with its log line). `suggested` is what the web view
// proposed (a name or a path; only its last component is used).
std::optional<std::filesystem::path> save_viewer_download(std::string_view url, std::string_view suggested,
                                                          const DownloadRules& rules);

// The download-completed rule: exactly one log line; it moves or deletes
// nothing.
void log_viewer_download_result(std::string_view url, const std::optional<std::filesystem::path>& destination,
                                bool success, const DownloadRules& rules);

}  // namespace kelvo::app
