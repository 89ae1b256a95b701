#include "tests/support/fake_igd/fake_igd.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <list>
#include <mutex>
#include <regex>
#include <thread>

namespace kelvo::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string description(bool is_gateway) {
  if (!is_gateway) {
    return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Not a gateway</friendlyName>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>
<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><controlURL>/ctl/cd</controlURL>
<eventSubURL>/evt/cd</eventSubURL><SCPDURL>/cd.xml</SCPDURL></service></serviceList></device></root>
)";
  }
  return fmt::format(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>Test gateway</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>{}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>
)",
                     kServiceType);
}

std::string envelope(std::string_view body) {
  return fmt::format(
      R"(<?xml version="1.0"?>)"
      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{}</s:Body></s:Envelope>)",
      body);
}

std::string action_response(std::string_view action, std::string_view members) {
  return envelope(fmt::format(R"(<u:{0}Response xmlns:u="{1}">{2}</u:{0}Response>)", action, kServiceType, members));
}

std::string fault(int code, std::string_view text) {
  return envelope(fmt::format(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{}</errorCode>)"
      "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault>",
      code, text));
}

std::string soap_action(std::string_view header) {
  std::string text(header);
  std::erase(text, '"');
  auto hash = text.rfind('#');
  return hash == std::string::npos ? text : text.substr(hash + 1);
}

std::map<std::string, std::string> soap_args(const std::string& body) {
  std::map<std::string, std::string> args;
  static const std::regex element(R"(<(New[A-Za-z]+)>([^<]*)</\1>)");
  for (std::sregex_iterator it(body.begin(), body.end(), element), end; it != end; ++it)
    args[(*it)[1].str()] = (*it)[2].str();
  return args;
}

}  // namespace

struct FakeIgd::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::list<tcp::socket> held;  // stalled connections, kept open until the end
  mutable std::mutex mutex;
  IgdScript script;
  std::vector<IgdRequest> requests;
  std::map<std::string, std::string> mappings;
  std::thread thread;

  struct Answer {
    http::status status = http::status::ok;
    std::string body;
    bool stall = false;
  };

  Answer answer(const http::request<http::string_body>& request) {
    IgdRequest record{std::string(request.method_string()), std::string(request.target()), {}, {}};
    if (request.method() == http::verb::get) {
      record.action = "description";
    } else {
      record.action = soap_action(request[http::field::soapaction]);
      record.args = soap_args(request.body());
    }
    std::lock_guard lock(mutex);
    requests.push_back(record);
    if (script.stalled.count(record.action)) return {http::status::ok, {}, true};
    const std::string& action = record.action;
    auto& args = record.args;
    const std::string key = args["NewProtocol"] + " " + args["NewExternalPort"];
    if (action == "description") {
      if (request.target() != "/rootDesc.xml") return {http::status::not_found, "not found"};
      return {http::status::ok, description(script.is_gateway)};
    }
    if (action == "GetExternalIPAddress") {
      if (!script.external_address) return {http::status::internal_server_error, fault(501, "ActionFailed")};
      return {http::status::ok,
              action_response(action, fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>",
                                                  *script.external_address))};
    }
    if (action == "AddPortMapping") {
      if (script.add_mapping_error != 0)
        return {http::status::internal_server_error, fault(script.add_mapping_error, "ConflictInMappingEntry")};
      mappings[key] = args["NewInternalClient"];
      return {http::status::ok, action_response(action, "")};
    }
    if (action == "GetSpecificPortMappingEntry" || action == "DeletePortMapping") {
      auto it = mappings.find(key);
      if (it == mappings.end()) return {http::status::internal_server_error, fault(714, "NoSuchEntryInArray")};
      if (action == "DeletePortMapping") {
        mappings.erase(it);
        return {http::status::ok, action_response(action, "")};
      }
      return {http::status::ok, action_response(action, fmt::format("<NewInternalClient>{}</NewInternalClient>"
                                                                    "<NewInternalPort>{}</NewInternalPort>",
                                                                    it->second, args["NewExternalPort"]))};
    }
    return {http::status::internal_server_error, fault(401, "Invalid Action")};
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Answer a = answer(request);
    if (a.stall) {
      held.push_back(std::move(socket));
      co_return;
    }
    http::response<http::string_body> response(a.status, 11);
    response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    response.set(http::field::connection, "close");
    response.body() = std::move(a.body);
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeIgd::FakeIgd(IgdScript script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeIgd::~FakeIgd() {
  impl_->io.stop();
  impl_->thread.join();
}

void FakeIgd::set_script(IgdScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

uint16_t FakeIgd::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeIgd::root_url() const { return fmt::format("http://127.0.0.1:{}/rootDesc.xml", port()); }

std::vector<IgdRequest> FakeIgd::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<IgdRequest> FakeIgd::requests_for(std::string_view action) const {
  std::vector<IgdRequest> out;
  for (auto& r : requests())
    if (r.action == action) out.push_back(std::move(r));
  return out;
}

std::map<std::string, std::string> FakeIgd::mappings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mappings;
}

}  // namespace kelvo::test
