#include "agent/base/portmap_igd.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <memory>
#include <string>

namespace kelvo::agent {
namespace {

// Positive codes are the gateway's UPnP error codes, negative ones the
// client library's own failures.
std::string command_error_text(int code) {
  const char* text = strupnperror(code);
  if (code > 0) return text ? fmt::format("{} (UPnP error {})", text, code) : fmt::format("UPnP error {}", code);
  return text ? std::string(text) : fmt::format("UPnP client error {}", code);
}

std::string discover_error_text(int code) {
  switch (code) {
    case UPNPDISCOVER_SOCKET_ERROR:
      return "could not open the discovery socket";
    case UPNPDISCOVER_MEMORY_ERROR:
      return "out of memory";
    default:
      return fmt::format("discovery error {}", code);
  }
}

// Owns the URLs the client library allocates for a gateway.
struct UrlsOwner {
  UPNPUrls urls{};
  ~UrlsOwner() { FreeUPNPUrls(&urls); }
};

Result<IgdGateway> gateway_from(const UPNPUrls& urls, const IGDdatas& data) {
  if (!urls.controlURL || urls.controlURL[0] == '\0' || data.first.servicetype[0] == '\0')
    return make_error("the device is not an Internet Gateway Device");
  return IgdGateway{urls.controlURL, data.first.servicetype};
}

Result<IgdGateway> gateway_at(const std::string& root_description_url) {
  UrlsOwner owner;
  IGDdatas data{};
  char lan[64] = {};
  if (UPNP_GetIGDFromUrl(root_description_url.c_str(), &owner.urls, &data, lan, sizeof lan) != 1)
    return make_error("could not read the device description at {}", root_description_url);
  return gateway_from(owner.urls, data);
}

Result<std::optional<IgdGateway>> gateway_by_search(std::chrono::milliseconds search_timeout) {
  int error = UPNPDISCOVER_SUCCESS;
  const int delay_ms = static_cast<int>(search_timeout.count());
  std::unique_ptr<UPNPDev, decltype(&freeUPNPDevlist)> devices(
      upnpDiscover(delay_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error), &freeUPNPDevlist);
  if (!devices) {
    if (error != UPNPDISCOVER_SUCCESS) return Error(discover_error_text(error));
    return std::optional<IgdGateway>();
  }
  UrlsOwner owner;
  IGDdatas data{};
  char lan[64] = {};
  switch (UPNP_GetValidIGD(devices.get(), &owner.urls, &data, lan, sizeof lan)) {
    case 1:  // connected gateway
    case 2: {  // a gateway that says it is not connected: let the router decide
      auto gateway = gateway_from(owner.urls, data);
      if (!gateway) return gateway.error();
      return std::optional<IgdGateway>(std::move(gateway.value()));
    }
    case 3:
      return make_error("the UPnP devices that answered are not Internet Gateway Devices");
    default:
      return make_error("no Internet Gateway Device answered");
  }
}

}  // namespace

Result<std::optional<IgdGateway>> igd_find_gateway(std::chrono::milliseconds search_timeout,
                                                   const std::string& root_description_url) {
  if (root_description_url.empty()) return gateway_by_search(search_timeout);
  auto gateway = gateway_at(root_description_url);
  if (!gateway) return gateway.error();
  return std::optional<IgdGateway>(std::move(gateway.value()));
}

Result<std::string> igd_external_address(const IgdGateway& gateway) {
  char address[64] = {};
  int rc = UPNP_GetExternalIPAddress(gateway.control_url.c_str(), gateway.service_type.c_str(), address);
  if (rc != UPNPCOMMAND_SUCCESS) return Error(command_error_text(rc));
  return std::string(address);
}

Result<void> igd_add_port_mapping(const IgdGateway& gateway, const IgdMappingRequest& request) {
  const std::string external_port = std::to_string(request.external_port);
  const std::string internal_port = std::to_string(request.internal_port);
  const std::string lease = std::to_string(request.lease_seconds);
  int rc = UPNP_AddPortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(), external_port.c_str(),
                               internal_port.c_str(), request.internal_client.c_str(), request.description.c_str(),
                               request.protocol.c_str(), nullptr, lease.c_str());
  if (rc != UPNPCOMMAND_SUCCESS) return Error(command_error_text(rc));
  return success();
}

}  // namespace kelvo::agent
