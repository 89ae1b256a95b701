#pragma once
// The tray's "Connect to" list: a thread that fetches the account's other
// computers at start, on every refresh signal (signals that queue up during a
// fetch cause one more fetch) and every 300 s, and posts the list.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/account_session.h"
#include "app/services/service_api.h"
#include "app/shell/user_event.h"

namespace kelvo::app {

// The refresh signal: an unbounded channel of empty messages. Sending never
// waits; close() ends the receiver once the queued messages are taken.
class RefreshSignal {
 public:
  enum class Wait { Message, Timeout, Closed };
  void send();
  void close();
  // Waits for a message (taking every queued one) for at most `timeout`.
  Wait wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

struct TrayListConfig {
  std::chrono::milliseconds period{300000};
};

struct TrayListDeps {
  ServiceEndpoint endpoint;
  AccountSession* account = nullptr;
  std::function<std::string()> this_device_id;
  // Posts a TrayMachines event; false when the event loop has gone.
  std::function<bool(std::vector<TrayMachine>)> post;
  TrayListConfig config;
};

// The items of a machines reply: entries with a text "deviceId" other than
// this PC's, named "PC" when "name" is no text, online only for true.
std::vector<TrayMachine> tray_items(const nlohmann::json& reply, const std::string& this_device_id);

// The thread body; returns when the signal is closed or posting fails.
void run_tray_machine_list(const TrayListDeps& deps, RefreshSignal& signal);

}  // namespace kelvo::app
