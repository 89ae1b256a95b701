#include "platform/dpi.h"

namespace kelvo::platform {
namespace {

// X11 reports monitor geometry and pointer positions in physical pixels;
// there is no scaling to opt out of.
class X11DpiAwareness final : public DpiAwareness {
 public:
  Result<void> set_per_monitor_v2() override { return success(); }
  bool is_per_monitor_v2() const override { return true; }
};

}  // namespace

std::unique_ptr<DpiAwareness> create_dpi_awareness() { return std::make_unique<X11DpiAwareness>(); }

}  // namespace kelvo::platform
