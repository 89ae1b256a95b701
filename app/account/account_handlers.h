#pragma once
// The request worker's account commands: signIn, signOut, startAgent and
// stopAgent, with what they need as plain seams. Quick Support's steps are
// functions that the Quick Support work provides (no Quick Support: empty).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/page_workers.h"
#include "app/shell/req.h"
#include "common/result.h"

namespace kelvo::app {

class Account;

struct AccountLimits {
  // The enroll child's whole run; the agent's own sign-in call gives up
  // after 20 s, well within it.
  std::chrono::milliseconds enroll{std::chrono::seconds(60)};
};

struct AccountDeps {
  Account* account = nullptr;
  std::filesystem::path agent_exe;  // the agent the enroll child runs
  std::string service_base_url;     // its "--server"
  AccountLimits limits;

  // The run child (unattended access).
  std::function<Result<void>()> start_run_child;
  std::function<void()> stop_run_child;
  // The status object of the reply to signIn.
  std::function<nlohmann::json()> status;
  // One message on the tray refresh signal.
  std::function<void()> tray_refresh;

  // Quick Support: whether the mayday child runs (signIn and startAgent
  // refuse then), and sign-out's step, which stops Quick Support without
  // resuming unattended access: true when a stop was made, or the stop's
  // error (then nothing is signed out).
  std::function<bool()> quick_support_running;
  std::function<Result<bool>()> quick_support_sign_out;
  // stopAgent's step: forget that unattended access resumes after Quick Support.
  std::function<void()> cancel_agent_resume;
};

// The replies of signIn, signOut, startAgent and stopAgent; nullopt for every
// other command.
std::optional<nlohmann::json> handle_account_request(const Req& request, const AccountDeps& deps);

nlohmann::json sign_in(const req::SignIn& request, const AccountDeps& deps);
nlohmann::json sign_out(const AccountDeps& deps);
nlohmann::json start_agent(const AccountDeps& deps);
nlohmann::json stop_agent(const AccountDeps& deps);

// `fallback` with the commands above answered first on the request queue.
PageHandlers account_page_handlers(AccountDeps deps, PageHandlers fallback);

}  // namespace kelvo::app
