#pragma once
// This computer's default-route adapter: its name, MAC address and IPv4
// address. The parsing steps take file contents as text so they can be fed
// fixtures; default_route_mac_ip() puts them together on the live system.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::platform {

// Says whether an interface can carry traffic now (up, with a link).
using InterfaceUsable = std::function<bool(std::string_view interface)>;

// The interface of the IPv4 default route (destination and mask 0.0.0.0)
// with the lowest metric, from the text of /proc/net/route. Reject routes,
// routes the kernel no longer marks up and routes over an interface that
// `usable` refuses (a cable pulled) are skipped; on a tie the earlier line
// wins. Empty when there is no usable default route.
std::string default_route_interface(std::string_view proc_net_route, const InterfaceUsable& usable = {});

// The MAC text of /sys/class/net/<if>/address: trimmed, lower case, bytes
// separated by ":".
std::string mac_from_address_file(std::string_view contents);

// One IPv4 address of an interface, in the order the system lists them.
struct InterfaceIpv4 {
  std::string interface;
  std::string address;  // dotted text
};

// The first IPv4 address listed for the interface; empty when it has none.
std::string first_ipv4_of(std::span<const InterfaceIpv4> addresses, std::string_view interface);

struct DefaultRouteIdentity {
  std::string mac;   // lower case, ":"-separated; empty when unknown
  std::string ipv4;  // dotted text; empty when unknown
};

// Reads the address file of an interface; none when it cannot be read.
using AddressFileReader = std::function<std::optional<std::string>(std::string_view interface)>;

// The identity of the default-route adapter from the route table text, the
// interfaces that can carry traffic, their address files and their IPv4
// addresses. Both members are empty without a default route.
DefaultRouteIdentity default_route_identity(std::string_view proc_net_route,
                                            std::span<const std::string> usable_interfaces,
                                            const AddressFileReader& read_address_file,
                                            std::span<const InterfaceIpv4> addresses);

// The live system's default-route adapter (/proc/net/route,
// /sys/class/net/<if>/address, getifaddrs). Never fails: what cannot be
// found is empty.
DefaultRouteIdentity default_route_mac_ip();

}  // namespace kelvo::platform
