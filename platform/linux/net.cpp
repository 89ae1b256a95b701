#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/ascii.h"

namespace kelvo::platform {
namespace {

// Flags of /proc/net/route (linux/route.h).
constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<uint32_t> parse_number(std::string_view text, int base) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A kernel interface name never holds "/" and is at most 15 bytes; anything
// else is not used to build a path.
bool plausible_interface_name(std::string_view name) {
  return !name.empty() && name.size() <= 15 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

struct LiveInterfaces {
  std::vector<std::string> usable;
  std::vector<InterfaceIpv4> addresses;
};

LiveInterfaces live_interfaces() {
  LiveInterfaces out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    const unsigned up_with_link = IFF_UP | IFF_RUNNING;
    if ((it->ifa_flags & up_with_link) == up_with_link &&
        std::find(out.usable.begin(), out.usable.end(), it->ifa_name) == out.usable.end())
      out.usable.emplace_back(it->ifa_name);
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    out.addresses.push_back({it->ifa_name, text});
  }
  return out;
}

}  // namespace

std::string default_route_interface(std::string_view proc_net_route, const InterfaceUsable& usable) {
  std::string best;
  std::optional<uint32_t> best_metric;
  bool header = true;
  while (!proc_net_route.empty()) {
    size_t eol = proc_net_route.find('\n');
    std::string_view line = proc_net_route.substr(0, eol);
    proc_net_route = eol == std::string_view::npos ? std::string_view() : proc_net_route.substr(eol + 1);
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
      header = false;
      continue;
    }
    auto f = split_fields(line);
    if (f.size() < 8) continue;
    auto destination = parse_number(f[1], 16);
    auto flags = parse_number(f[3], 16);
    auto metric = parse_number(f[6], 10);
    auto mask = parse_number(f[7], 16);
    if (!destination || !flags || !metric || !mask) continue;
    if (*destination != 0 || *mask != 0) continue;
    if (!(*flags & kRouteUp) || (*flags & kRouteReject)) continue;
    if (!plausible_interface_name(f[0])) continue;
    if (usable && !usable(f[0])) continue;
    if (!best_metric || *metric < *best_metric) {
      best = std::string(f[0]);
      best_metric = metric;
    }
  }
  return best;
}

std::string mac_from_address_file(std::string_view contents) {
  std::string mac(ascii_trim(contents));
  for (char& c : mac) {
    if (c == '-') c = ':';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return mac;
}

std::string first_ipv4_of(std::span<const InterfaceIpv4> addresses, std::string_view interface) {
  auto it = std::find_if(addresses.begin(), addresses.end(),
                         [&](const InterfaceIpv4& a) { return a.interface == interface; });
  return it == addresses.end() ? std::string() : it->address;
}

DefaultRouteIdentity default_route_identity(std::string_view proc_net_route,
                                            std::span<const std::string> usable_interfaces,
                                            const AddressFileReader& read_address_file,
                                            std::span<const InterfaceIpv4> addresses) {
  auto usable = [&](std::string_view name) {
    return std::find(usable_interfaces.begin(), usable_interfaces.end(), name) != usable_interfaces.end();
  };
  std::string interface = default_route_interface(proc_net_route, usable);
  if (interface.empty()) return {};
  DefaultRouteIdentity identity;
  if (auto contents = read_address_file(interface)) identity.mac = mac_from_address_file(*contents);
  identity.ipv4 = first_ipv4_of(addresses, interface);
  return identity;
}

DefaultRouteIdentity default_route_mac_ip() {
  auto routes = read_whole_file("/proc/net/route");
  if (!routes) return {};
  auto read_address_file = [](std::string_view interface) {
    return read_whole_file("/sys/class/net/" + std::string(interface) + "/address");
  };
  auto live = live_interfaces();
  return default_route_identity(*routes, live.usable, read_address_file, live.addresses);
}

}  // namespace kelvo::platform
