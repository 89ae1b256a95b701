#pragma once
// A top-level window of the desktop app. Main thread only.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::platform {

struct WindowSettings {
  std::string title;
  int width = 640;   // inner size, logical pixels
  int height = 480;
  std::optional<std::pair<int, int>> min_size;  // inner minimum (width, height)
  std::string_view icon_rgba;                   // raw RGBA, icon_size squared; empty for none
  int icon_size = 0;
  bool visible = true;
  // The window's own colour (red, green, blue), shown until its content
  // paints; none: the desktop theme's.
  std::optional<std::array<unsigned char, 3>> background;
};

class AppWindow {
 public:
  // Refuses an icon whose byte count is not icon_size * icon_size * 4.
  static Result<std::unique_ptr<AppWindow>> create(const WindowSettings& settings);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  void set_title(std::string_view title);
  std::string title() const;
  void show();
  void hide();
  void present();  // shows and raises the window and gives it the focus
  // Asks the window manager to minimise the window (it stays in the taskbar;
  // present() brings it back).
  void minimize();
  bool visible() const;

  // The close button (or any close request): the window stays; the handler decides.
  void on_close_request(std::function<void()> handler);
  // The window came to the front (true) or went to the background (false);
  // a grab of our own (an open list or menu) is neither.
  void on_focus_change(std::function<void(bool)> handler);

  // As the window manager's close button does.
  void request_close();
  // As a focus change from the window system does.
  void send_focus_change(bool gained);

  // The toolkit's window (GtkWindow*), for the web view layer.
  void* native() const;

  struct Impl;

 private:
  explicit AppWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::platform
