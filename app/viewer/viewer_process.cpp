#include "app/viewer/viewer_process.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/process.h"

namespace kelvo::app {

std::vector<std::string> viewer_arguments(const std::string& address, const std::string& title) {
  return {"--viewer", address, "--title", title};
}

Result<void> spawn_viewer_process_with(const std::filesystem::path& exe, const std::string& address,
                                       const std::string& title, const ViewerCredential& credential) {
  auto encoded = encode_credential_stdin(credential);
  if (!encoded) return Error("couldn't encode the private session credential: " + encoded.error().message());

  std::vector<std::string> argv{exe.string()};
  for (auto& arg : viewer_arguments(address, title)) argv.push_back(std::move(arg));
  platform::SpawnOptions options;
  options.feed_stdin = true;
  auto child = platform::ChildProcess::spawn(argv, options);
  if (!child) return Error("couldn't open the session window: " + child.error().message());

  if (auto written = child->write_stdin(*encoded); !written) {
    child->kill_and_reap();
    return Error("couldn't pass the private session ticket: " + written.error().message());
  }
  child->close_stdin();
  std::move(*child).detach();
  return success();
}

Result<void> spawn_viewer_process(const std::string& address, const std::string& title,
                                  const ViewerCredential& credential) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return spawn_viewer_process_with(exe, address, title, credential);
}

}  // namespace kelvo::app
