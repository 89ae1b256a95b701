#pragma once
// Everything sign-in owns for the life of the app, put together on the real
// desktop: the keyring entry, the saved account, the agent's run child, and
// the seams other parts of the app fill in (tray refresh, the agent's update
// request, Quick Support's steps).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/account/account.h"
#include "app/account/account_handlers.h"
#include "app/agent_child/run_child.h"
#include "app/services/request_handlers.h"
#include "app/services/status.h"
#include "app/shell/startup_parts.h"
#include "platform/credentials.h"

namespace kelvo::app {

struct DesktopAccountSeams {
  // One message on the tray refresh signal.
  std::function<void()> tray_refresh;
  // The agent asked for an update ("TQ_UPDATE_NOW"); false when not routed.
  std::function<bool()> on_update_now;
  // Quick Support (see AccountDeps).
  std::function<bool()> quick_support_running;
  std::function<Result<bool>()> quick_support_sign_out;
  std::function<void()> cancel_agent_resume;
};

struct DesktopAccountPaths {
  std::filesystem::path app_json = app_state_path();
  std::filesystem::path agent_json = agent_json_path();
  std::filesystem::path autostart_entry;
};

class DesktopAccount {
 public:
  // The keyring's "Kelvo/account", app.json and agent.json in the data
  // folder, tq-agent found beside the app or on PATH.
  static std::shared_ptr<DesktopAccount> create(std::string service_base_url, DesktopAccountSeams seams = {});
  DesktopAccount(std::string service_base_url, std::unique_ptr<platform::CredentialStore> store,
                 AgentCommand agent, DesktopAccountPaths paths, DesktopAccountSeams seams);

  Account& account() { return account_; }
  UnattendedAccess& unattended() { return unattended_; }
  // How every agent child of the app starts (Quick Support, updates).
  const AgentCommand& agent() const { return agent_; }

  // Start-up: the account-state load (true when signed in), whether
  // agent.json shows an enrollment, and the run child.
  bool load() { return account_.load(); }
  bool enrolled() const;
  Result<void> spawn_agent_run() { return unattended_.start(); }

  // The account and run-child facts of the status object; the whole object.
  // A keyring locked at start-up is looked at again first.
  StatusInputs status_inputs();
  nlohmann::json status();

  // The saved account and the status facts for the service commands.
  void attach(ServiceHandlerDeps& service);
  AccountDeps handler_deps();

 private:
  const std::string service_base_url_;
  const std::unique_ptr<platform::CredentialStore> store_;
  const AgentCommand agent_;
  const DesktopAccountPaths paths_;
  const DesktopAccountSeams seams_;
  Account account_;
  UnattendedAccess unattended_;
};

// `fallback` with signIn, signOut, startAgent and stopAgent answered by
// `account` (which lives as long as the handlers).
PageHandlers account_page_handlers(std::shared_ptr<DesktopAccount> account, PageHandlers fallback);

// `base` with the account-state load, the enrollment check and the run
// child taken from `account`; the tray and the workers stay `base`'s.
std::unique_ptr<StartupParts> with_account(std::shared_ptr<DesktopAccount> account,
                                           std::unique_ptr<StartupParts> base);

}  // namespace kelvo::app
