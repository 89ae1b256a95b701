#include "tools/local_service/local_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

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

  // One registered agent connection: what it said about the computer.
  struct Agent {
    std::size_t conn;
    std::string name;
    json monitors = json::array();
  };
  struct Session {
    std::size_t page;
    std::size_t agent;
  };

  std::mutex mu;
  std::map<std::string, std::string> device_keys;  // device id -> key
  // Live agent connections, oldest first. The newest is the one viewers
  // reach; when it goes, the one before it (if still connected) takes over,
  // so a second agent that comes and goes never strands the first.
  std::vector<Agent> agents;
  std::map<std::string, Session> sessions;        // session id -> its two ends
  std::map<std::size_t, std::string> session_of;  // page connection -> session id
  bool stopping = false;                          // set before the server goes

  // Last: destroyed first, so its thread stops before the members above go.
  std::unique_ptr<test::ServiceDouble> service;

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  const Agent* active_agent() const { return agents.empty() ? nullptr : &agents.back(); }
  bool is_agent(std::size_t conn) const {
    return std::any_of(agents.begin(), agents.end(), [&](const Agent& a) { return a.conn == conn; });
  }

  static Action page_error(const char* code, const std::string& message) {
    return Action::json({{"t", "error"}, {"code", code}, {"message", message}});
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
    if (stopping) return {};
    if (t == "register") return on_register(conn, message);
    if (is_agent(conn)) {
      on_agent_message(conn, t, message);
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
    std::erase_if(agents, [&](const Agent& a) { return a.conn == conn; });
    Agent agent{conn, text_member(message, "name"), json::array()};
    if (auto monitors = message.find("monitors"); monitors != message.end() && monitors->is_array())
      agent.monitors = *monitors;
    agents.push_back(std::move(agent));
    log("agent online: " + text_member(message, "name") + " (" + device_id + ")");
    return {Action::json({{"t", "registered"}, {"deviceId", device_id}})};
  }

  void on_agent_message(std::size_t conn, const std::string& t, const json& message) {
    if (t == "monitors") {
      for (Agent& a : agents) {
        if (a.conn == conn && message.contains("monitors") && message["monitors"].is_array())
          a.monitors = message["monitors"];
      }
      return;
    }
    auto session = sessions.find(text_member(message, "session"));
    if (session == sessions.end() || session->second.agent != conn) return;
    if (t == "signal") {
      service->send(session->second.page, {{"t", "signal"}, {"data", message.value("data", json())}});
    } else if (t == "bye") {
      log("session " + session->first + ": the agent ended it");
      service->run(session->second.page, {Action::json({{"t", "bye"}}), Action::close()});
      session_of.erase(session->second.page);
      sessions.erase(session);
    }
  }

  // The monitors as the page lists them to choose from.
  static json monitor_choices(const Agent& agent) {
    json list = json::array();
    for (std::size_t i = 0; i < agent.monitors.size(); ++i) {
      const json& m = agent.monitors[i];
      list.push_back({{"index", i},
                      {"name", m.is_object() ? m.value("name", std::string()) : std::string()},
                      {"w", m.is_object() ? m.value("w", 0) : 0},
                      {"h", m.is_object() ? m.value("h", 0) : 0}});
    }
    return list;
  }

  std::vector<Action> on_page_message(std::size_t conn, const std::string& t, const json& message) {
    auto own = session_of.find(conn);
    if (t == "view" && own == session_of.end()) {
      if (!same_secret(text_member(message, "token"), token))
        return {page_error("token", "this viewer address is not valid"), Action::close()};
      const Agent* agent = active_agent();
      if (!agent) return {page_error("offline", "no computer is online"), Action::close()};
      std::uint64_t monitor = 0;
      if (auto it = message.find("monitor"); it != message.end() && it->is_number_unsigned())
        monitor = it->get<std::uint64_t>();
      if (!agent->monitors.empty() && monitor >= agent->monitors.size()) {
        return {page_error("monitor", "this computer has no monitor " + std::to_string(monitor) + " (it has " +
                                          std::to_string(agent->monitors.size()) + ")"),
                Action::close()};
      }
      // A files-only session, as a viewer page for file transfer asks.
      const bool files_only = text_member(message, "mode") == "files";
      json capabilities = files_only ? json::array({"files", "unattended"}) : json::array({"view", "unattended"});
      if (auto it = message.find("control"); it != message.end() && it->is_boolean() && it->get<bool>())
        capabilities.push_back("control");
      const std::string session = random_hex(16);
      session_of[conn] = session;
      sessions[session] = Session{conn, agent->conn};
      log("session " + session + ": viewer joined, monitor " + std::to_string(monitor));
      service->send(agent->conn, {{"t", "incoming"},
                                  {"session", session},
                                  {"mode", files_only ? "files" : "full"},
                                  {"monitor", monitor},
                                  {"capabilities", capabilities},
                                  {"iceServers", options.ice_servers}});
      return {Action::json({{"t", "session"},
                            {"session", session},
                            {"iceServers", options.ice_servers},
                            {"computer", agent->name},
                            {"monitor", monitor},
                            {"monitors", monitor_choices(*agent)}})};
    }
    if (t == "signal" && own != session_of.end()) {
      auto session = sessions.find(own->second);
      auto data = message.find("data");
      if (session != sessions.end() && data != message.end() && data->is_object())
        service->send(session->second.agent, {{"t", "signal"}, {"session", own->second}, {"data", *data}});
    }
    return {};
  }

  void on_end(std::size_t conn) {
    std::lock_guard lock(mu);
    // The server ends its connections while it stops; nobody is told then.
    if (stopping) return;
    if (is_agent(conn)) {
      std::erase_if(agents, [&](const Agent& a) { return a.conn == conn; });
      log(agents.empty() ? "agent offline" : "agent connection closed; an earlier one stays online");
      // Its viewers are told the computer went away, so they can come back.
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->second.agent != conn) {
          ++it;
          continue;
        }
        service->run(it->second.page, {Action::json({{"t", "bye"}, {"reason", "offline"}}), Action::close()});
        session_of.erase(it->second.page);
        it = sessions.erase(it);
      }
      return;
    }
    auto own = session_of.find(conn);
    if (own == session_of.end()) return;
    const std::string session = own->second;
    session_of.erase(own);
    auto it = sessions.find(session);
    if (it == sessions.end()) return;
    const std::size_t agent = it->second.agent;
    sessions.erase(it);
    log("session " + session + ": viewer left");
    service->send(agent, {{"t", "peer-gone"}, {"session", session}});
  }
};

LocalService::LocalService(Options options) : state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->options = std::move(options);
  s->page_html = read_file(s->options.page_dir / "viewer.html");
  s->page_js = read_file(s->options.page_dir / "viewer.js");
  s->service = std::make_unique<test::ServiceDouble>();
  s->service->route("POST", "/api/app/login", [s](const HttpRequest& req) { return s->login(req); });
  s->service->route("GET", "/view/" + s->token + "?*",
                    HttpReply{200, s->page_html, "text/html; charset=utf-8"});
  s->service->route("GET", "/viewer.js", HttpReply{200, s->page_js, "text/javascript; charset=utf-8"});
  s->service->set_responder([s](std::size_t conn, const json& message) { return s->on_message(conn, message); });
  s->service->set_end_handler([s](std::size_t conn) { s->on_end(conn); });
}

LocalService::~LocalService() {
  // Handlers see the flag under the lock, so none reaches the server while it
  // stops; then the server thread stops before the handlers' state goes.
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->service.reset();
}

std::string LocalService::service_url() const { return state_->service->http_url(); }

std::string LocalService::viewer_url() const { return state_->service->http_url() + "/view/" + state_->token; }

}  // namespace kelvo::local_service
