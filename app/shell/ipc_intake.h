#pragma once
// The main window's message intake: what the page posts through its message
// channel, checked for its sender before anything else.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/recovery.h"
#include "app/shell/user_event.h"

namespace kelvo::app {

// True when the whole text (JSON whitespace around it allowed) is an object
// with exactly one member, "cmd", whose value is the string "uiReady".
bool is_ui_ready_message(std::string_view text);
// The same for "closeAnyway": the page's "Close anyway", offered when the
// revoke of a Quick Support invitation goes unconfirmed while closing.
bool is_close_anyway_message(std::string_view text);

// Where the page's requests go (the request, local-control and update
// queues). Empty until those workers exist: requests are then dropped and
// the page's own time limit answers them.
using PageRequestSink = std::function<void(std::string text)>;

class IpcIntake {
 public:
  IpcIntake(std::shared_ptr<StartupFlags> flags, EventPoster post, PageRequestSink requests)
      : flags_(std::move(flags)), post_(std::move(post)), requests_(std::move(requests)) {}

  // For every posted message, on the main thread.
  void on_ipc_message(std::string_view sender_uri, std::string_view text);

 private:
  std::shared_ptr<StartupFlags> flags_;
  EventPoster post_;
  PageRequestSink requests_;
};

}  // namespace kelvo::app
