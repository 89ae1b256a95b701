// The event-loop proxy refuses work once the loop has ended.
#include <gtest/gtest.h>

#include "platform/gui/gui_loop.h"

namespace kelvo::platform {
namespace {

TEST(GuiProxy, PostAfterTheLoopEndedFailsAndDropsTheWork) {
  const GuiProxy proxy = gui_proxy();
  gui_quit();
  auto token = std::make_shared<int>(1);
  EXPECT_FALSE(proxy.post([token] {}));
  EXPECT_EQ(token.use_count(), 1);  // the closure was not kept
}

}  // namespace
}  // namespace kelvo::platform
