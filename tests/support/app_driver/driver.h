#pragma once
// The test program's remote control: a Unix socket at KELVO_TEST_DRIVER on
// which a test sends one JSON command per line and reads one JSON reply per
// line. Commands run on the main thread:
//   {"op":"eval","js":S}             -> {"ok":true,"value":JSON text of the result}
//   {"op":"snapshot","path":P}       -> the visible view written to P as PNG
//   {"op":"close"}                   -> the window's close request (delete-event)
//   {"op":"focus","in":B}            -> a focus change of the window
//   {"op":"hide"}                    -> the window hidden
//   {"op":"state"}                   -> {"ok":true,"title":S,"uri":S,"visible":B}
//   {"op":"message","uri":U,"text":T}-> the message handler called as from U
//   any op of `extra`                -> its function's answer
// Failures answer {"ok":false,"error":S}.

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/shell_options.h"

namespace kelvo::test {

// Further commands by their "op", each given the whole command.
using DriverOps = std::map<std::string, std::function<nlohmann::json(const nlohmann::json&)>>;

// Listens on `socket_path` and serves commands for `access` on a thread of
// its own for the rest of the process.
void start_app_driver(const std::string& socket_path, app::MainViewAccess access, DriverOps extra = {});

}  // namespace kelvo::test
