// Upload checkpoint and receipt records as read back from disk. A record that
// reads must write back and read again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/files/upload_records.h"

using namespace kelvo::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto checkpoint = parse_checkpoint(text)) {
    (void)checkpoint_is_valid(*checkpoint, checkpoint->id, checkpoint->generation, 1ull << 40);
    if (auto again = serialize_checkpoint(*checkpoint)) {
      auto reread = parse_checkpoint(*again);
      if (!reread || reread->id != checkpoint->id || reread->written != checkpoint->written) abort();
    }
  }
  if (auto receipt = parse_receipt(text)) {
    (void)receipt_is_valid(*receipt, receipt->id, 1ull << 40);
    if (auto again = serialize_receipt(*receipt)) {
      auto reread = parse_receipt(*again);
      if (!reread || reread->sha256 != receipt->sha256 || reread->size != receipt->size) abort();
    }
  }
  return 0;
}
