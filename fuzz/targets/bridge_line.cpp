// A command line on the UI bridge, carried out against recording stand-ins: a
// pending approval, the MAYDAY loop's command queue, its stop and decision
// hooks. Each input runs on a fresh io_context.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/program/bridge.h"
#include "agent/mayday/approvals.h"
#include "common/asio.h"
#include "common/oneshot.h"

using namespace kelvo;
using namespace kelvo::agent;

namespace {
awaitable<void> run_line(std::string line, BridgeInputs inputs) {
  co_await handle_bridge_line(line, inputs);
  // A decision left in the table is taken back, so no sender outlives the run.
  co_await inputs.approvals->remove("session-1");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  auto [commands, received] = make_async_queue<MaydayControl>();
  int stops = 0;
  int decisions = 0;
  BridgeInputs inputs;
  inputs.approvals = std::make_shared<PendingApprovals>();
  inputs.mayday.commands = commands;
  inputs.mayday.local_stop = [&stops] { ++stops; };
  inputs.mayday.decision = [&decisions](std::string_view payload) {
    if (parse_mayday_decision(payload)) ++decisions;
  };
  auto [decision, answer] = make_oneshot<bool>();
  asio::co_spawn(io, inputs.approvals->insert("session-1", std::move(decision)), asio::detached);
  asio::co_spawn(io, run_line(std::move(line), inputs), asio::detached);
  io.run();
  while (received.try_recv()) {
  }
  return 0;
}
