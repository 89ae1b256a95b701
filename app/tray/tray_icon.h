#pragma once
// The tray icon and its menu on the desktop's StatusNotifier host (through
// libayatana-appindicator): the 32-pixel icon, the title "Kelvo" and the menu
// "Open Kelvo", "Connect to", "Check for Updates…", "Quit Kelvo". Choosing an
// item posts Menu(id); the middle click posts ShowWindow.
// Main thread only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/tray_menu.h"
#include "app/shell/user_event.h"
#include "common/result.h"

namespace kelvo::app {

struct TrayIconSettings {
  // Where the icon's PNG is written (a private folder of this user).
  std::filesystem::path icon_dir;
  // How long start-up waits for the first word on the tray host.
  std::chrono::milliseconds host_wait{2000};
  // Raw 32 x 32 RGBA pixels of the icon.
  std::string_view icon_rgba;
  // A "Connect to" entry was chosen.
  std::function<void(const TrayMachine&)> connect_to;
};

class TrayIcon final : public TrayMenu {
 public:
  // Builds the menu and the icon and waits (at most host_wait) to learn
  // whether a tray host took the icon. Refuses an icon of the wrong size.
  static Result<std::unique_ptr<TrayIcon>> create(EventPoster post, TrayIconSettings settings);
  ~TrayIcon() override;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  bool host_present() const override { return connected_; }
  void show_machines(const std::vector<TrayMachine>& machines) override;
  bool connect_entry(const std::string& id) override;

  const std::filesystem::path& icon_file() const { return icon_file_; }

  struct Widgets;

 private:
  TrayIcon(EventPoster post, TrayIconSettings settings);
  void on_connection(bool connected);
  // Makes the indicator for the menu and the icon.
  void make_indicator();
  // Runs the loop until the indicator has heard from the host or host_wait
  // has passed; whether it heard.
  bool wait_for_host();

  EventPoster post_;
  TrayIconSettings settings_;
  std::unique_ptr<Widgets> w_;
  std::filesystem::path icon_file_;
  std::vector<std::pair<std::string, TrayMachine>> entries_;
  unsigned long next_entry_ = 0;
  bool connected_ = false;
  bool answered_ = false;
};

}  // namespace kelvo::app
