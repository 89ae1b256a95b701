#include "platform/dpi.h"

#include <gtest/gtest.h>

namespace kelvo::platform {
namespace {

class FakeDpi final : public DpiAwareness {
 public:
  FakeDpi(Result<void> set, bool aware) : set_(std::move(set)), aware_(aware) {}
  Result<void> set_per_monitor_v2() override { return set_; }
  bool is_per_monitor_v2() const override { return aware_; }

 private:
  Result<void> set_;
  bool aware_;
};

TEST(RequirePerMonitorV2, VerificationDecides) {
  const std::string prefix = "Windows Per-Monitor-V2 DPI awareness is required for safe multi-monitor input (";
  struct Case {
    Result<void> set;
    bool aware;
    std::string error;  // empty: passes
  } cases[] = {
      {success(), true, ""},
      {Error("Access is denied."), true, ""},  // already aware: the failed set is dropped
      {Error("Access is denied."), false, prefix + "Access is denied.)"},
      {success(), false, prefix + "reported success but verification disagreed)"},
  };
  for (const auto& c : cases) {
    FakeDpi fake(c.set, c.aware);
    auto result = require_per_monitor_v2(fake);
    EXPECT_EQ(result.ok() ? std::string() : result.error().message(), c.error);
  }
}

TEST(RequirePerMonitorV2, X11IsAlwaysAware) {
  auto dpi = create_dpi_awareness();
  EXPECT_TRUE(dpi->is_per_monitor_v2());
  EXPECT_TRUE(require_per_monitor_v2(*dpi).ok());
}

}  // namespace
}  // namespace kelvo::platform
