#include "app/update/update_worker.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/shell/page_reply.h"
#include "app/update/update_check.h"
#include "app/update/update_install.h"

namespace kelvo::app {

UpdateService::UpdateService(UpdateDeps deps) : deps_(std::move(deps)) {}

void UpdateService::with_mayday_lock(const std::function<void()>& f) const {
  if (deps_.under_mayday_lock) {
    deps_.under_mayday_lock(f);
  } else {
    f();
  }
}

Result<void> UpdateService::start_update_install(std::optional<std::uint64_t> expected_build) {
  // Downloading up to 512 MiB only to fail at the start of the installer
  // would waste it every time the user tries.
  if (!deps_.installer_runs_here) return Error(kInstallerCannotRunHere);
  auto attempt = state_->open_attempt();
  if (!attempt) return attempt.error();
  const std::uint64_t id = *attempt;
  try {
    std::thread worker([guard = InstallAttemptGuard(state_, id), expected_build, config = deps_.config]() mutable {
      install_windows_update(expected_build, std::move(guard), config);
    });
    pthread_setname_np(worker.native_handle(), "kelvo-updater");
    worker.detach();
  } catch (const std::system_error& e) {
    // The guard went with the thread that never ran, closing the attempt.
    std::string text = "couldn't start the update worker: " + e.code().message();
    state_->note_closed_attempt(id, text);
    return Error(std::move(text));
  }
  return success();
}

bool UpdateService::on_update_now() {
  with_mayday_lock([&] {
    if (busy()) {
      std::fputs("Kelvo: remote update deferred until Quick Support is safely closed\n", stderr);
      return;
    }
    if (auto started = start_update_install(std::nullopt); !started) {
      std::fprintf(stderr, "Kelvo: remote update failed: %s\n", started.error().message().c_str());
    }
  });
  return true;
}

std::optional<nlohmann::json> UpdateService::handle_update_request(const Req& request) {
  if (std::holds_alternative<req::CheckUpdate>(request)) {
    auto release = fetch_update_envelope(deps_.config);
    if (!release) return error_reply(release.error().message());
    return nlohmann::json{{"ok", true}, {"update", update_reply_object(*release, deps_.config)}};
  }
  if (const auto* install = std::get_if<req::InstallUpdate>(&request)) {
    nlohmann::json reply;
    with_mayday_lock([&] {
      if (busy()) {
        reply = error_reply("cancel Quick Support safely before updating Kelvo");
        return;
      }
      auto started = start_update_install(install->expectedBuild);
      reply = started ? nlohmann::json{{"ok", true}, {"started", true}} : error_reply(started.error().message());
    });
    return reply;
  }
  if (std::holds_alternative<req::UpdateInstallStatus>(request)) {
    const InstallStatus s = state_->status();
    return nlohmann::json{{"ok", true}, {"status", {{"installing", s.installing}, {"error", s.message}}}};
  }
  return std::nullopt;
}

UpdateDeps desktop_update_deps(std::string base_url) {
  UpdateDeps deps;
  deps.config = desktop_update_config(std::move(base_url));
  return deps;
}

PageHandlers update_page_handlers(std::shared_ptr<UpdateService> service, PageHandlers fallback) {
  PageHandlers handlers = fallback;
  handlers.update = [service, next = std::move(fallback.update)](const Req& r) {
    if (auto reply = service->handle_update_request(r)) return *reply;
    return next(r);
  };
  return handlers;
}

}  // namespace kelvo::app
