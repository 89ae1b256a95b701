#pragma once
// Page request handlers for the desktop tests (KELVO_TEST_HANDLERS=1):
//   openViewer  -> waits deviceId milliseconds, then {"ok":true,"echo":name}
//   fleet       -> op "pad": {"ok":true,"pad":"x" repeated body times};
//                  op "array": the array [1,2] (a reply that is no object)
//   stopMayday  -> {"ok":true,"stopped":true}
// Every other command is answered by `base`.

#include "app/shell/page_workers.h"

namespace kelvo::test {

app::PageHandlers test_page_handlers(app::PageHandlers base);

}  // namespace kelvo::test
