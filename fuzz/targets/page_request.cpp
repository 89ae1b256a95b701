// A request from the app's page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/req.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = kelvo::app::decode_req(std::string_view(reinterpret_cast<const char*>(data), size));
  if (request) (void)kelvo::app::req_tag(*request);
  return 0;
}
