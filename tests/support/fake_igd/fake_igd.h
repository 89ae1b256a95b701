#pragma once
// A UPnP Internet Gateway Device double for the port-mapping tests: a tiny
// HTTP server on 127.0.0.1 (port 0) that serves a device description and
// answers the WANIPConnection SOAP actions. Reached by URL, never by SSDP.
// Every request is recorded; the answers are scripted per test.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::test {

struct IgdRequest {
  std::string method;
  std::string target;
  std::string action;                        // SOAP action name; "description" for the root description
  std::map<std::string, std::string> args;   // the action's arguments (NewExternalPort, ...)
};

struct IgdScript {
  // What GetExternalIPAddress answers; none: a UPnP fault (501).
  std::optional<std::string> external_address = "203.0.113.7";
  // Non-zero: AddPortMapping answers this UPnP error code.
  int add_mapping_error = 0;
  // Requests that are read and never answered ("description" or an action).
  std::set<std::string> stalled;
  // False: the description names no WAN connection service.
  bool is_gateway = true;

  IgdScript& with_external_address(std::optional<std::string> address) {
    external_address = std::move(address);
    return *this;
  }
  IgdScript& refusing_mappings(int upnp_error) {
    add_mapping_error = upnp_error;
    return *this;
  }
  IgdScript& stalling(std::string request) {
    stalled.insert(std::move(request));
    return *this;
  }
  IgdScript& not_a_gateway() {
    is_gateway = false;
    return *this;
  }
};

class FakeIgd {
 public:
  explicit FakeIgd(IgdScript script = {});
  ~FakeIgd();
  FakeIgd(const FakeIgd&) = delete;
  FakeIgd& operator=(const FakeIgd&) = delete;

  void set_script(IgdScript script);
  uint16_t port() const;
  // The root description URL to hand to the mapper.
  std::string root_url() const;

  std::vector<IgdRequest> requests() const;
  // The requests for one action, oldest first.
  std::vector<IgdRequest> requests_for(std::string_view action) const;
  // Mappings currently held: "UDP 51820" -> internal client.
  std::map<std::string, std::string> mappings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::test
