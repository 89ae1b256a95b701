#pragma once
// Standard output carries one JSON object per line; lines come from the
// main loop and from GStreamer's streaming threads, so each is written whole
// under one lock.

#include <nlohmann/json.hpp>

namespace kelvo::viewer {

void emit(const nlohmann::json& line);
void emit_error(const std::string& message);

}  // namespace kelvo::viewer
