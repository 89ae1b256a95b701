#include "app/shell/app_main.h"

#include <signal.h>

#include <cstdio>

#include "app/shell/local_ui.h"
#include "app/shell/main_shell.h"
#include "app/shell/modes.h"
#include "app/shell/single_instance.h"
#include "app/shell/smoke.h"
#include "app/shell/startup_log.h"
#include "platform/gui/gui_loop.h"

namespace kelvo::app {
namespace {

constexpr int kStartupFailed = 101;

void error_line(const std::string& text) { std::fprintf(stderr, "kelvo-app: %s\n", text.c_str()); }

[[noreturn]] void stop_startup(const std::string& what, const Error& error) {
  error_line(what + ": " + error.message());
  platform::exit_process(kStartupFailed);
}

[[noreturn]] void run_normal(const ShellOptions& options) {
  std::unique_ptr<SingleInstance> instance;
  auto acquired = SingleInstance::acquire(instance_lock_dir(), instance);
  if (!acquired) {
    error_line("cannot check for a running Kelvo: " + acquired.error().message());
    platform::exit_process(1);
  }
  if (*acquired == SingleInstance::Outcome::AskedFirst) platform::exit_process(0);

  // Steps 1 to 4: the account state and, when signed in or enrolled, the agent.
  std::unique_ptr<StartupParts> parts = options.parts ? options.parts() : create_startup_parts();
  const bool signed_in = parts->load_account_state();
  if (signed_in || parts->enrolled()) {
    if (auto spawned = parts->spawn_agent_run(); !spawned) error_line(spawned.error().message());
  }

  // Step 5: the event loop and its proxy.
  if (auto init = platform::gui_init(); !init) stop_startup("cannot create the event loop", init.error());
  auto flags = std::make_shared<StartupFlags>();
  MainShell* shell_ptr = nullptr;
  const EventPoster post = make_event_poster([&shell_ptr](const UserEvent& event) {
    if (shell_ptr) shell_ptr->on_user_event(event);
  });
  MainShell shell(options, flags, post);

  // Steps 6 and 7: the tray and its machine list.
  auto tray = parts->build_tray(post);
  if (!tray) stop_startup("cannot create the tray icon", tray.error());
  if (!*tray) append_startup_log(kNoTrayHostLog);
  shell.set_tray_present(*tray);
  shell.set_tray(parts->tray_menu());
  parts->start_tray_machine_list(post);

  // Step 8: the main window and the workers.
  if (auto built = shell.build_window(); !built) stop_startup("cannot create the main window", built.error());
  shell_ptr = &shell;
  PageRequestSink requests = parts->start_workers(post);
  instance->serve([post] { (void)post(ShowWindow{}); });

  // Steps 9 to 13: the watchdog, then the web view.
  start_startup_watchdog(
      flags, options.timings.watchdog,
      [proxy = platform::gui_proxy()](std::function<void()> work) { return proxy.post(std::move(work)); },
      [&shell] { shell.offer_recovery(); });
  if (auto built = shell.build_view(std::move(requests)); !built) {
    append_startup_log("main WebView build failed: " + built.error().message());
    if (flags->claim_recovery()) shell.offer_recovery();
    error_line("cannot build the main web view: " + built.error().message());
    platform::exit_process(1);
  }
  append_startup_log(std::string("main WebView built with profile ") + kMainProfile + " and origin " +
                     std::string(kLocalPageUrl));
  start_timeout_timer(post, options.timings.startup_timeout);
  if (options.on_view_built) options.on_view_built({shell.window(), shell.view(), [&shell] { shell.put_away(); }});

  // Step 14: the loop, until Quit.
  platform::gui_run();
  platform::exit_process(0);
}

}  // namespace

int app_main(const std::vector<std::string>& args, const ShellOptions& options) {
  // A reader that goes away must fail our writes, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  switch (choose_mode(args)) {
    case AppMode::RemoteSetupHelper:
      if (options.remote_setup_helper) return options.remote_setup_helper();
      error_line("the remote-setup helper is not part of this build");
      return 1;
    case AppMode::Viewer:
      if (options.viewer_mode) platform::exit_process(options.viewer_mode(args, options.service_base_url));
      error_line("viewer windows are not part of this build");
      return 1;
    case AppMode::UiSmoke:
      run_ui_smoke(options);
    case AppMode::Normal:
      run_normal(options);
  }
  return 1;
}

}  // namespace kelvo::app
