#include "app/remote_setup/remote_setup_config.h"

#include "app/services/service_api.h"

namespace kelvo::app {

RemoteSetupDeps desktop_remote_setup_deps(std::string base_url) {
  const ServiceEndpoint endpoint = service_endpoint(base_url);
  RemoteSetupDeps d;
  d.service_base_url = std::move(base_url);
  d.service_profile = endpoint.service;
  d.download_profile.extra_ca_file = endpoint.service.extra_ca_file;
  return d;
}

}  // namespace kelvo::app
