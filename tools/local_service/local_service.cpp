#include "tools/local_service/local_service.h"

#include <openssl/crypto.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/crypto.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::local_service {

namespace {

using json = nlohmann::json;
using test::Action;
using test::HttpReply;
using test::HttpRequest;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string random_hex(std::size_t bytes) {
  const std::string raw = random_bytes(bytes);
  return to_hex({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

// Compares secrets by their digests so the time taken says nothing about
// where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  const Sha256Digest da = sha256(a);
  const Sha256Digest db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string text_member(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HttpReply json_reply(unsigned status, const json& body) { return HttpReply{status, body.dump()}; }

}  // namespace

struct LocalService::State {
  Options options;
  std::string token = random_hex(16);
  std::string page_html;
  std::string page_js;

  std::mutex mu;
  std::map<std::string, std::string> device_keys;  // device id -> key
  std::optional<std::size_t> agent;                // the registered agent's connection
  std::map<std::string, std::size_t> page_of;      // session id -> page connection
  std::map<std::size_t, std::string> session_of;   // page connection -> session id

  // Last: destroyed first, so its thread stops before the members above go.
  std::unique_ptr<test::ServiceDouble> service;

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  HttpReply login(const HttpRequest& req) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return json_reply(400, {{"error", "the request is not a JSON object"}});
    if (options.enroll_password.empty())
      return json_reply(403, {{"error", "enrollment is closed: start the service with KELVO_LOCAL_PASSWORD set"}});
    if (!same_secret(text_member(body, "password"), options.enroll_password))
      return json_reply(401, {{"error", "wrong email or password"}});
    const std::string device_id = "local-" + random_hex(8);
    const std::string key = random_hex(32);
    {
      std::lock_guard lock(mu);
      device_keys[device_id] = key;
    }
    log("enrolled '" + text_member(body, "name") + "' as " + device_id);
    json reply = {{"deviceId", device_id}, {"key", key}};
    if (body.value("accountSession", false) == true) reply["token"] = random_hex(32);
    return json_reply(200, reply);
  }

  std::vector<Action> on_message(std::size_t conn, const json& message) {
    const std::string t = text_member(message, "t");
    std::lock_guard lock(mu);
    if (t == "register") return on_register(conn, message);
    if (agent && conn == *agent) {
      on_agent_message(t, message);
      return {};
    }
    return on_page_message(conn, t, message);
  }

  std::vector<Action> on_register(std::size_t conn, const json& message) {
    const std::string device_id = text_member(message, "deviceId");
    auto it = device_keys.find(device_id);
    if (text_member(message, "role") != "agent" || it == device_keys.end() ||
        !same_secret(text_member(message, "key"), it->second)) {
      log("refused a registration for device '" + device_id + "'");
      return {Action::json({{"t", "error"}, {"message", "bad device key"}})};
    }
    agent = conn;
    log("agent online: " + text_member(message, "name") + " (" + device_id + ")");
    return {Action::json({{"t", "registered"}, {"deviceId", device_id}})};
  }

  void on_agent_message(const std::string& t, const json& message) {
    auto page = page_of.find(text_member(message, "session"));
    if (page == page_of.end()) return;
    if (t == "signal") {
      service->send(page->second, {{"t", "signal"}, {"data", message.value("data", json())}});
    } else if (t == "bye") {
      log("session " + page->first + ": the agent ended it");
      service->run(page->second, {Action::json({{"t", "bye"}}), Action::close()});
      session_of.erase(page->second);
      page_of.erase(page);
    }
  }

  std::vector<Action> on_page_message(std::size_t conn, const std::string& t, const json& message) {
    auto own = session_of.find(conn);
    if (t == "view" && own == session_of.end()) {
      if (!same_secret(text_member(message, "token"), token))
        return {Action::json({{"t", "error"}, {"message", "this viewer address is not valid"}}), Action::close()};
      if (!agent) return {Action::json({{"t", "error"}, {"message", "no computer is online"}}), Action::close()};
      std::uint64_t monitor = 0;
      if (auto it = message.find("monitor"); it != message.end() && it->is_number_unsigned())
        monitor = it->get<std::uint64_t>();
      // A files-only session, as a viewer page for file transfer asks.
      const bool files_only = text_member(message, "mode") == "files";
      const std::string session = random_hex(16);
      session_of[conn] = session;
      page_of[session] = conn;
      log("session " + session + ": viewer joined, monitor " + std::to_string(monitor));
      service->send(*agent, {{"t", "incoming"},
                             {"session", session},
                             {"mode", files_only ? "files" : "full"},
                             {"monitor", monitor},
                             {"capabilities", files_only ? json::array({"files", "unattended"})
                                                         : json::array({"view", "unattended"})},
                             {"iceServers", options.ice_servers}});
      return {Action::json({{"t", "session"}, {"session", session}, {"iceServers", options.ice_servers}})};
    }
    if (t == "signal" && own != session_of.end() && agent) {
      auto data = message.find("data");
      if (data != message.end() && data->is_object())
        service->send(*agent, {{"t", "signal"}, {"session", own->second}, {"data", *data}});
    }
    return {};
  }

  void on_end(std::size_t conn) {
    std::lock_guard lock(mu);
    if (agent && conn == *agent) {
      agent.reset();
      log("agent offline");
      for (const auto& [page, session] : session_of)
        service->run(page, {Action::json({{"t", "bye"}}), Action::close()});
      session_of.clear();
      page_of.clear();
      return;
    }
    auto own = session_of.find(conn);
    if (own == session_of.end()) return;
    const std::string session = own->second;
    session_of.erase(own);
    page_of.erase(session);
    log("session " + session + ": viewer left");
    if (agent) service->send(*agent, {{"t", "peer-gone"}, {"session", session}});
  }
};

LocalService::LocalService(Options options) : state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->options = std::move(options);
  s->page_html = read_file(s->options.page_dir / "viewer.html");
  s->page_js = read_file(s->options.page_dir / "viewer.js");
  s->service = std::make_unique<test::ServiceDouble>();
  s->service->route("POST", "/api/app/login", [s](const HttpRequest& req) { return s->login(req); });
  s->service->route("GET", "/view/" + s->token,
                    HttpReply{200, s->page_html, "text/html; charset=utf-8"});
  s->service->route("GET", "/viewer.js", HttpReply{200, s->page_js, "text/javascript; charset=utf-8"});
  s->service->set_responder([s](std::size_t conn, const json& message) { return s->on_message(conn, message); });
  s->service->set_end_handler([s](std::size_t conn) { s->on_end(conn); });
}

LocalService::~LocalService() {
  // Stop the server thread before the handlers' state goes.
  state_->service.reset();
}

std::string LocalService::service_url() const { return state_->service->http_url(); }

std::string LocalService::viewer_url() const { return state_->service->http_url() + "/view/" + state_->token; }

}  // namespace kelvo::local_service
