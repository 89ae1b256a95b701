#pragma once
// What the update paths run with: the service, the client profile, the
// installed release, the time constants and the desktop facts they need.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/http_client.h"

namespace kelvo::app {

inline constexpr const char* kInstalledVersion = "0.14.28";
inline constexpr std::uint64_t kInstalledBuild = 202609070144ull;

struct UpdateTimings {
  // Between starting the installer and ending the app.
  std::chrono::milliseconds installer_exit_delay{400};
};

struct UpdateConfig {
  std::string base_url;  // the service's base URL
  HttpProfile profile = update_download_profile();
  std::string installed_version = kInstalledVersion;
  std::uint64_t installed_build = kInstalledBuild;
  UpdateTimings timings;
  // The app's local folder ("Kelvo" in the user's local data folder); nullopt
  // when the user has none.
  std::function<std::optional<std::filesystem::path>()> local_folder;
  // Unix time in nanoseconds for the installer's name; none: the clock.
  std::function<long long()> unix_ns;
  // Ends the process once the installer runs.
  std::function<void(int status)> exit_process;
};

// The real desktop: the service at `base_url` with the extra CA of
// TQ_TEST_CA_FILE, the local folder of the user's data folder, _exit.
UpdateConfig desktop_update_config(std::string base_url);

}  // namespace kelvo::app
