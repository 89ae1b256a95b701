#pragma once
// What the injector's atomic paste needs of the clipboard: the checked write
// of the process-wide clipboard hub. The caller holds input_lock().

#include <string_view>

#include "common/result.h"

namespace kelvo::agent {

class ClipboardPaste {
 public:
  virtual ~ClipboardPaste() = default;
  // Puts `text` on the clipboard and reads it back; an error text otherwise.
  virtual Result<void> write_clipboard_verified(std::string_view text) = 0;
};

}  // namespace kelvo::agent
