// The helper's approval decision line ("TQ_MAYDAY_DECISION ..." payload).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/mayday/approvals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kelvo::agent::parse_mayday_decision(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
