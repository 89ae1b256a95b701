// The Media Foundation platform of this machine. Linux has no hardware
// encoder transforms, so the enumeration finds none and the software
// encoder runs; apartments and start-up have nothing to do.

#include "agent/capture/mf_transform.h"

namespace kelvo::agent {
namespace {

class SystemMfPlatform final : public MfPlatform {
 public:
  MfStatus co_initialize_mta() override { return kMfOk; }
  MfStatus startup() override { return kMfOk; }
  Result<std::vector<std::shared_ptr<MfActivate>>> enum_hardware_h264() override {
    return std::vector<std::shared_ptr<MfActivate>>{};
  }
  Result<std::shared_ptr<MfBuffer>> create_buffer(size_t size, std::optional<uint32_t>) override {
    return std::make_shared<MfBuffer>(size);
  }
};

}  // namespace

MfPlatform& mf_system_platform() {
  static SystemMfPlatform platform;
  return platform;
}

}  // namespace kelvo::agent
