#include "app/update/update_config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"

namespace kelvo::app {

UpdateConfig desktop_update_config(std::string base_url) {
  UpdateConfig c;
  c.base_url = std::move(base_url);
  // Only test runs set it; it adds a CA, never replaces the system store.
  if (const char* ca = std::getenv("TQ_TEST_CA_FILE"); ca && *ca) c.profile.extra_ca_file = ca;
  c.local_folder = []() -> std::optional<std::filesystem::path> {
    // Without a home folder the path would be relative to wherever we run.
    auto folder = platform::local_app_dir({});
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
  };
  c.exit_process = [](int status) {
    std::fflush(nullptr);
    ::_exit(status);
  };
  return c;
}

}  // namespace kelvo::app
