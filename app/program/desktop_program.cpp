#include "app/program/desktop_program.h"

#include <unistd.h>

#include <cstdio>

#include "app/account/desktop_account.h"
#include "app/quick_support/quick_support_app.h"
#include "app/remote_setup/helper_mode.h"
#include "app/remote_setup/request_handlers.h"
#include "app/services/request_handlers.h"
#include "app/tray/tray_parts.h"
#include "app/update/update_worker.h"
#include "app/viewer/open_viewer.h"
#include "app/viewer/viewer_mode.h"
#include "platform/browser.h"

namespace kelvo::app {

void compose_desktop_program(ShellOptions& options) {
  const std::string base = options.service_base_url;

  // Made with the start-up parts; Quick Support pauses and resumes its run
  // child through this.
  auto account_slot = std::make_shared<std::weak_ptr<DesktopAccount>>();
  RunChildSeam run_child;
  run_child.stop_run_child = [account_slot] {
    auto account = account_slot->lock();
    return account && account->unattended().stop();
  };
  run_child.start_run_child = [account_slot] {
    if (auto account = account_slot->lock()) (void)account->unattended().start();
  };

  // Updates wait while Quick Support runs, and Quick Support does not start
  // during an install: each asks the other through a function.
  auto quick_busy = std::make_shared<std::function<bool()>>();
  UpdateDeps update_deps = desktop_update_deps(base);
  update_deps.quick_support_busy = [quick_busy] { return *quick_busy && (*quick_busy)(); };
  auto update = std::make_shared<UpdateService>(std::move(update_deps));
  // Weak: the update service already reaches Quick Support through
  // quick_busy, and a strong reference back would keep both alive for ever.
  auto quick = make_quick_support_app(default_quick_support_config(base), run_child,
                                      [weak = std::weak_ptr<UpdateService>(update)] {
                                        auto service = weak.lock();
                                        return service && service->update_install_in_progress();
                                      },
                                      platform::open_in_browser);
  *quick_busy = quick.busy();
  options.stop_guard = quick.stop_guard();
  options.update_installing = [update] { return update->update_install_in_progress(); };

  options.parts = [base, quick, update, account_slot] {
    auto refresh = std::make_shared<RefreshSignal>();
    DesktopAccountSeams seams;
    seams.tray_refresh = [refresh] { refresh->send(); };
    seams.on_update_now = [update] { return update->on_update_now(); };
    seams.quick_support_running = quick.child_running();
    seams.quick_support_sign_out = quick.sign_out_step();
    seams.cancel_agent_resume = quick.cancel_resume();
    auto account = DesktopAccount::create(base, std::move(seams));
    *account_slot = account;

    auto service = desktop_service_deps(base);
    account->attach(service);
    ViewerDeps viewer = desktop_viewer_deps(base);
    viewer.account = &account->account();
    viewer.tray_refresh = service.tray_refresh;
    RemoteSetupDeps remote_setup = desktop_remote_setup_deps(base);
    remote_setup.account = &account->account();

    TrayDeps tray = desktop_tray_deps(service, refresh);
    tray.make_connect_to = tray_viewer_connect(viewer, refresh);
    auto handlers = update_page_handlers(
        update, quick.page_handlers(account_page_handlers(
                    account, remote_setup_page_handlers(
                                 std::move(remote_setup),
                                 service_page_handlers(std::move(service),
                                                       viewer_page_handlers(std::move(viewer),
                                                                            unbuilt_page_handlers()))))));
    return with_account(account, with_tray(create_startup_parts(std::move(handlers)), std::move(tray)));
  };
  options.remote_setup_helper = [base] {
    return run_remote_setup_helper(STDIN_FILENO, stdout, desktop_remote_setup_deps(base));
  };
  options.viewer_mode = [](const std::vector<std::string>& args, const std::string& service_base_url) {
    return run_viewer_mode(args, service_base_url);
  };
}

}  // namespace kelvo::app
