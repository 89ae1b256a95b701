// Runs one piece of the agent's network code where the test put it (inside a
// network namespace, or with real logging set up) and prints what it found.
//   netcheck              the network check command; exits with its status
//   netcheck-at URL LAN   the same against the gateway at URL, with LAN as
//                         this computer's address
//   lan                   lan_address_probe: the address, or "none"
//   identity              network_identity as compact JSON
//   map URL LAN MS        logging on standard output at debug, then the port
//                         mapper against the gateway at URL (LAN as this
//                         computer's address, 50 ms between attempts) for MS ms
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/program/netcheck.h"
#include "agent/base/portmap.h"
#include "common/log_setup.h"

namespace {

int run_mapper(const char* url, std::string lan, int run_ms) {
  kelvo::log::Config config;
  config.filter = kelvo::log::Filter::parse("tq_agent=debug");
  if (!kelvo::log::configure(std::move(config))) return 3;
  kelvo::agent::PortmapOptions options;
  options.igd_root_url = url;
  options.lan_address = [lan] { return std::optional<std::string>(lan); };
  options.timings.pause = std::chrono::milliseconds(50);
  boost::asio::io_context io;
  kelvo::agent::start_port_mapping(io.get_executor(), 51820, options);
  io.run_for(std::chrono::milliseconds(run_ms));
  kelvo::log::flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "netcheck") return kelvo::agent::run_netcheck();
  if (what == "netcheck-at" && argc == 4) {
    kelvo::agent::NetcheckOptions options;
    options.portmap.igd_root_url = argv[2];
    options.portmap.lan_address = [lan = std::string(argv[3])] { return std::optional<std::string>(lan); };
    return kelvo::agent::run_netcheck(options);
  }
  if (what == "lan") {
    auto lan = kelvo::agent::lan_address_probe();
    std::printf("%s\n", lan ? lan->c_str() : "none");
    return 0;
  }
  if (what == "identity") {
    std::printf("%s\n", kelvo::agent::network_identity().dump().c_str());
    return 0;
  }
  if (what == "map" && argc == 5) return run_mapper(argv[2], argv[3], std::stoi(argv[4]));
  std::fprintf(stderr, "usage: portmap_ns_child netcheck|netcheck-at URL LAN|lan|identity|map URL LAN MS\n");
  return 2;
}
