#include "app/account/desktop_account.h"

#include "app/services/start_at_login.h"
#include "platform/autostart.h"

namespace kelvo::app {
namespace {

RunChildConfig run_child_config(AgentCommand agent, const DesktopAccountSeams& seams) {
  RunChildConfig config;
  config.command = std::move(agent);
  config.on_update_now = seams.on_update_now;
  return config;
}

class AccountStartupParts final : public StartupParts {
 public:
  AccountStartupParts(std::shared_ptr<DesktopAccount> account, std::unique_ptr<StartupParts> base)
      : account_(std::move(account)), base_(std::move(base)) {}
  bool load_account_state() override { return account_->load(); }
  bool enrolled() override { return account_->enrolled(); }
  Result<void> spawn_agent_run() override { return account_->spawn_agent_run(); }
  Result<bool> build_tray(const EventPoster& post) override { return base_->build_tray(post); }
  void start_tray_machine_list(const EventPoster& post) override { base_->start_tray_machine_list(post); }
  PageRequestSink start_workers(const EventPoster& post) override { return base_->start_workers(post); }

 private:
  std::shared_ptr<DesktopAccount> account_;
  std::unique_ptr<StartupParts> base_;
};

}  // namespace

std::shared_ptr<DesktopAccount> DesktopAccount::create(std::string service_base_url, DesktopAccountSeams seams) {
  DesktopAccountPaths paths;
  paths.autostart_entry = platform::autostart_entry_path();
  return std::make_shared<DesktopAccount>(std::move(service_base_url),
                                          platform::create_credential_store(kAccountCredentialTarget),
                                          agent_command(), std::move(paths), std::move(seams));
}

DesktopAccount::DesktopAccount(std::string service_base_url, std::unique_ptr<platform::CredentialStore> store,
                               AgentCommand agent, DesktopAccountPaths paths, DesktopAccountSeams seams)
    : service_base_url_(std::move(service_base_url)),
      store_(std::move(store)),
      agent_(agent),
      paths_(std::move(paths)),
      seams_(std::move(seams)),
      account_(paths_.app_json, *store_),
      unattended_(run_child_config(std::move(agent), seams_)) {}

bool DesktopAccount::enrolled() const { return enrolled_machine_name(paths_.agent_json).has_value(); }

StatusInputs DesktopAccount::status_inputs() {
  // The page asks for the status every few seconds: a keyring unlocked since
  // start-up gives back the saved sign-in at the next one.
  if (account_.reload_if_keyring_locked() && seams_.tray_refresh) seams_.tray_refresh();
  const AppState state = account_.snapshot();
  StatusInputs in;
  in.email = state.email;
  in.token = state.token;
  in.machine_name = state.machine_name;
  in.removed_from_account = unattended_.removed_from_account();
  in.agent_run_alive = unattended_.alive();
  in.keyring_locked = account_.keyring_locked();
  return in;
}

nlohmann::json DesktopAccount::status() {
  StatusInputs in = status_inputs();
  in.autostart = !paths_.autostart_entry.empty() && autostart_enabled(paths_.autostart_entry);
  return build_status(in, paths_.agent_json);
}

void DesktopAccount::attach(ServiceHandlerDeps& service) {
  service.account = &account_;
  service.status_inputs = [this] { return status_inputs(); };
  if (seams_.tray_refresh) service.tray_refresh = seams_.tray_refresh;
}

AccountDeps DesktopAccount::handler_deps() {
  AccountDeps d;
  d.account = &account_;
  d.agent_exe = agent_.exe;
  d.service_base_url = service_base_url_;
  d.start_run_child = [this] { return unattended_.start(); };
  d.stop_run_child = [this] { (void)unattended_.stop(); };
  d.status = [this] { return status(); };
  d.tray_refresh = seams_.tray_refresh;
  d.quick_support_running = seams_.quick_support_running;
  d.quick_support_sign_out = seams_.quick_support_sign_out;
  d.cancel_agent_resume = seams_.cancel_agent_resume;
  return d;
}

PageHandlers account_page_handlers(std::shared_ptr<DesktopAccount> account, PageHandlers fallback) {
  AccountDeps deps = account->handler_deps();
  PageHandlers handlers = account_page_handlers(std::move(deps), std::move(fallback));
  // The handlers keep the account alive.
  handlers.request = [account, next = std::move(handlers.request)](const Req& r) { return next(r); };
  return handlers;
}

std::unique_ptr<StartupParts> with_account(std::shared_ptr<DesktopAccount> account,
                                           std::unique_ptr<StartupParts> base) {
  return std::make_unique<AccountStartupParts>(std::move(account), std::move(base));
}

}  // namespace kelvo::app
