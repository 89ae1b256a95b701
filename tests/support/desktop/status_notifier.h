#pragma once
// The tray side of a throwaway desktop, on the test's own session bus:
//   - FakeStatusNotifierWatcher owns "org.kde.StatusNotifierWatcher" while it
//     lives (start it before the app for a present host, later for a host that
//     appears, not at all for none; destroying it is the host going away) and
//     records the items that register with it;
//   - StatusNotifierItemClient reads an item's properties, its DBusMenu layout,
//     clicks menu items and asks for the secondary activation (middle click).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace kelvo::test {

struct NotifierItem {
  std::string service;  // the bus name that registered
  std::string path;     // its object path
};

class FakeStatusNotifierWatcher {
 public:
  // nullptr (with the reason in *why) when the name cannot be taken.
  static std::unique_ptr<FakeStatusNotifierWatcher> start(const std::string& bus_address, std::string* why = nullptr);
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  std::vector<NotifierItem> items() const;
  // The first item registered, waiting up to `limit` for one.
  std::optional<NotifierItem> wait_for_item(std::chrono::milliseconds limit) const;

  struct Shared;

 private:
  FakeStatusNotifierWatcher() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// One entry of a DBusMenu layout with the properties the tests look at (the
// protocol's defaults where the server leaves one out).
struct MenuNode {
  int id = 0;
  std::string type = "standard";  // or "separator"
  std::string label;  // as a host shows it (access-key underscores taken out)
  bool enabled = true;
  bool visible = true;
  std::string children_display;  // "submenu" for a submenu
  std::vector<MenuNode> children;

  // The child whose label is `label`; nullptr when none.
  const MenuNode* child(const std::string& label) const;
};

class StatusNotifierItemClient {
 public:
  static std::unique_ptr<StatusNotifierItemClient> connect(const std::string& bus_address, NotifierItem item,
                                                           std::string* why = nullptr);
  ~StatusNotifierItemClient();
  StatusNotifierItemClient(const StatusNotifierItemClient&) = delete;
  StatusNotifierItemClient& operator=(const StatusNotifierItemClient&) = delete;

  // A text property of org.kde.StatusNotifierItem ("Title", "IconName", "Id",
  // "Status"); nullopt when it cannot be read.
  std::optional<std::string> text_property(const std::string& name) const;
  // The whole menu (the root's children); nullopt when it cannot be read.
  std::optional<MenuNode> menu() const;
  // The "clicked" event on a menu item.
  bool click(int id) const;
  // What a middle click on the icon asks for.
  bool secondary_activate() const;

 private:
  StatusNotifierItemClient() = default;
  std::optional<std::string> menu_path() const;
  GDBusConnection* bus_ = nullptr;
  NotifierItem item_;
};

}  // namespace kelvo::test
