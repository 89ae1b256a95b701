#include "app/quick_support/quick_support_app.h"

#include <unistd.h>

#include "app/agent_child/agent_command.h"
#include "app/quick_support/close_quit.h"
#include "app/quick_support/mayday_control.h"
#include "app/services/status.h"
#include "app/shell/service_url.h"
#include "platform/gui/app_window.h"
#include "platform/gui/gui_loop.h"
#include "platform/gui/web_view.h"

namespace kelvo::app {

PageHandlers QuickSupportApp::page_handlers(PageHandlers fallback) const {
  return quick_support_page_handlers({child, open_url}, std::move(fallback));
}

std::function<std::shared_ptr<WindowStopGuard>(MainViewAccess, std::function<void()>)> QuickSupportApp::stop_guard()
    const {
  return [child = child](MainViewAccess access, std::function<void()> quit) -> std::shared_ptr<WindowStopGuard> {
    platform::AppWindow* window = &access.window;
    platform::WebView* view = &access.view;
    std::function<void()> put_away = access.put_away;
    if (!put_away) put_away = [window] { window->hide(); };
    StopWaitWindow ops{[window] { window->present(); }, std::move(put_away),
                       [view](const std::string& script) { view->evaluate(script); }, std::move(quit)};
    return std::make_shared<QuickSupportCloseQuit>(
        child, std::move(ops), [proxy = platform::gui_proxy()](std::function<void()> work) {
          return proxy.post(std::move(work));
        });
  };
}

std::function<bool()> QuickSupportApp::busy() const {
  return [child = child] { return quick_support_busy(*child); };
}

std::function<Result<bool>()> QuickSupportApp::sign_out_step() const {
  return [child = child] { return sign_out_quick_support_step(*child); };
}

std::function<bool()> QuickSupportApp::child_running() const {
  return [child = child] {
    std::lock_guard guard(child->lock());
    return mayday_child_running(*child);
  };
}

std::function<void()> QuickSupportApp::cancel_resume() const {
  return [child = child] {
    std::lock_guard guard(child->lock());
    cancel_agent_resume(*child);
  };
}

QuickSupportApp make_quick_support_app(QuickSupportConfig config, RunChildSeam run_child,
                                       std::function<bool()> update_install_in_progress,
                                       std::function<Result<void>(const std::string& url)> open_url) {
  return {std::make_shared<MaydayChild>(std::move(config), std::move(run_child), std::move(update_install_in_progress)),
          std::move(open_url)};
}

QuickSupportConfig default_quick_support_config(const std::string& service_base_url) {
  QuickSupportConfig config;
  config.service_base_url = service_base_url;
  config.signaling_url = signaling_address(service_base_url);
  config.agent_exe = agent_executable_path();
  config.agent_env = {"TQ_PARENT_PID=" + std::to_string(::getpid()), std::string("TQ_APP_VERSION=") + kAppVersion,
                      std::string("TQ_APP_BUILD=") + kAppBuild};
  return config;
}

}  // namespace kelvo::app
