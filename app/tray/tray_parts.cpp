#include "app/tray/tray_parts.h"

#include <thread>

#include "app/page/embedded.h"
#include "app/shell/startup_log.h"
#include "platform/paths.h"

namespace kelvo::app {
namespace {

class TrayParts final : public StartupParts {
 public:
  TrayParts(std::unique_ptr<StartupParts> inner, TrayDeps deps) : inner_(std::move(inner)), deps_(std::move(deps)) {}

  ~TrayParts() override {
    if (deps_.refresh) deps_.refresh->close();
    if (thread_.joinable()) thread_.join();
  }

  bool load_account_state() override { return inner_->load_account_state(); }
  bool enrolled() override { return inner_->enrolled(); }
  Result<void> spawn_agent_run() override { return inner_->spawn_agent_run(); }
  PageRequestSink start_workers(const EventPoster& post) override { return inner_->start_workers(post); }

  Result<bool> build_tray(const EventPoster& post) override {
    if (deps_.make_connect_to) deps_.icon.connect_to = deps_.make_connect_to(post);
    auto icon = TrayIcon::create(post, deps_.icon);
    if (!icon) return icon.error();
    icon_ = std::move(*icon);
    return icon_->host_present();
  }

  TrayMenu* tray_menu() override { return icon_.get(); }

  void start_tray_machine_list(const EventPoster& post) override {
    if (!deps_.list.account || !deps_.refresh || thread_.joinable()) return;
    TrayListDeps list = deps_.list;
    list.post = [post](std::vector<TrayMachine> machines) { return post(TrayMachines{std::move(machines)}); };
    thread_ = std::thread([list = std::move(list), refresh = deps_.refresh] { run_tray_machine_list(list, *refresh); });
  }

 private:
  std::unique_ptr<StartupParts> inner_;
  TrayDeps deps_;
  std::unique_ptr<TrayIcon> icon_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StartupParts> with_tray(std::unique_ptr<StartupParts> inner, TrayDeps deps) {
  return std::make_unique<TrayParts>(std::move(inner), std::move(deps));
}

TrayDeps desktop_tray_deps(const ServiceHandlerDeps& service, std::shared_ptr<RefreshSignal> refresh) {
  TrayDeps d;
  d.list.endpoint = service.endpoint;
  d.list.account = service.account;
  d.list.this_device_id = service.this_device_id;
  d.refresh = std::move(refresh);
  auto dir = platform::private_temp_dir();
  d.icon.icon_dir = dir ? *dir : std::filesystem::path();
  d.icon.icon_rgba = page::icon_32_rgba();
  d.icon.connect_to = [](const TrayMachine&) {
    append_startup_log("tray \"Connect to\" chosen; viewer windows are not part of this build");
  };
  return d;
}

}  // namespace kelvo::app
