#pragma once
// The UPnP Internet Gateway Device client the port mapper uses: find a
// gateway, ask it for its external address, add a port mapping. Each call
// blocks (the client library is synchronous); the mapper bounds them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace kelvo::agent {

// Where the gateway's WAN connection service answers its SOAP actions.
struct IgdGateway {
  std::string control_url;
  std::string service_type;
};

// Searches for a gateway. With an empty root_description_url it searches the
// LAN with SSDP (search_timeout is the client's own wait); otherwise the
// device description at that URL is read directly. None: the search ended
// without any device answering.
Result<std::optional<IgdGateway>> igd_find_gateway(std::chrono::milliseconds search_timeout,
                                                   const std::string& root_description_url);

// The gateway's external IP address as it writes it.
Result<std::string> igd_external_address(const IgdGateway& gateway);

struct IgdMappingRequest {
  std::string protocol;  // "UDP" or "TCP"
  uint16_t external_port = 0;
  std::string internal_client;  // dotted IPv4
  uint16_t internal_port = 0;
  uint32_t lease_seconds = 0;
  std::string description;
};

// Asks the gateway to add (or renew) a port mapping.
Result<void> igd_add_port_mapping(const IgdGateway& gateway, const IgdMappingRequest& request);

}  // namespace kelvo::agent
