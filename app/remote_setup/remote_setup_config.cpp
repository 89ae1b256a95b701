#include "app/remote_setup/remote_setup_config.h"

#include "app/services/service_api.h"
#include "app/update/update_envelope.h"

namespace kelvo::app {

RemoteSetupDeps desktop_remote_setup_deps(std::string base_url) {
  const ServiceEndpoint endpoint = service_endpoint(base_url);
  RemoteSetupDeps d;
  d.service_base_url = std::move(base_url);
  d.service_profile = endpoint.service;
  d.download_profile.extra_ca_file = endpoint.service.extra_ca_file;
  // The Linux package is checked against the same signed envelope as the
  // app's own updates.
  d.verify_envelope = [](std::string_view body) -> Result<std::optional<LinuxPackageRecord>> {
    auto manifest = verify_update_envelope(body);
    if (!manifest) return manifest.error();
    if (!manifest->linux) return std::optional<LinuxPackageRecord>();
    const RawLinuxUpdate& linux_record = *manifest->linux;
    return std::optional<LinuxPackageRecord>(LinuxPackageRecord{linux_record.build, linux_record.url, linux_record.sha256});
  };
  d.resolve_update_url = [base = d.service_base_url](std::string_view url) {
    return resolve_trusted_update_url(url, base);
  };
  return d;
}

}  // namespace kelvo::app
