// An ICE server URL from the service's configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/ice_server_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kelvo::rtc::parse_ice_server_url(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
