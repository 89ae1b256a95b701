// agent.json as read from disk, and the stored device key inside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/base/config.h"

using namespace kelvo::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = decode_agent_config(text)) {
    (void)config;
  }
  (void)device_key_from_stored(text);
  return 0;
}
