#include "tools/local_service/local_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/crypto.h"
#include "tools/local_service/mayday_invite.h"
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

// HMAC-SHA-256 of `label` under the enrollment password, in hex. Device keys
// and the viewer token are derived this way rather than stored, so a restart
// with the same password keeps enrolled agents and open viewer pages valid.
std::string derived_hex(std::string_view secret, std::string_view label) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(label.data()), label.size(), out, sizeof out, &len)) {
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  return to_hex({out, len});
}

std::string text_member(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HttpReply json_reply(unsigned status, const json& body) { return HttpReply{status, body.dump()}; }

}  // namespace

struct LocalService::State {
  Options options;
  std::string token;
  std::string page_html;

  // One registered agent connection: what it said about the computer.
  struct Agent {
    std::size_t conn;
    std::string device_id;
    std::string name;
    json monitors = json::array();
  };
  struct Session {
    std::size_t page;
    std::size_t agent;
  };

  std::mutex mu;
  // Live agent connections, oldest first. The newest is the one viewers
  // reach; when it goes, the one before it (if still connected) takes over,
  // so a second agent that comes and goes never strands the first.
  std::vector<Agent> agents;
  std::map<std::string, Session> sessions;        // session id -> its two ends
  std::map<std::size_t, std::string> session_of;  // page connection -> session id
  std::set<std::size_t> mayday;                   // support invitations' connections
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
    const std::string key = device_key(device_id);
    log("enrolled '" + text_member(body, "name") + "' as " + device_id);
    json reply = {{"deviceId", device_id}, {"key", key}};
    if (body.value("accountSession", false) == true) reply["token"] = account_session();
    return json_reply(200, reply);
  }

  // --- what the desktop app asks of the service, with its account session ---

  // Derived like the device keys: a restart with the same password keeps
  // the app signed in.
  std::string account_session() const { return derived_hex(options.enroll_password, "account-session"); }

  bool signed_in(const HttpRequest& req) const {
    const std::string bearer = req.header("authorization").value_or("");
    constexpr std::string_view kPrefix = "Bearer ";
    return !options.enroll_password.empty() && bearer.rfind(kPrefix, 0) == 0 &&
           same_secret(std::string_view(bearer).substr(kPrefix.size()), account_session());
  }

  static HttpReply signed_out() { return json_reply(401, {{"error", "sign in again"}}); }

  // The account's machines: every enrolled agent that is online (on this
  // computer, so they all show its screen), each once.
  HttpReply machines(const HttpRequest& req) {
    if (!signed_in(req)) return signed_out();
    std::lock_guard lock(mu);
    json list = json::array();
    std::set<std::string> listed;
    for (auto it = agents.rbegin(); it != agents.rend(); ++it) {
      if (listed.insert(it->device_id).second)
        list.push_back({{"deviceId", it->device_id}, {"name", it->name}, {"online", true}});
    }
    return json_reply(200, {{"machines", list}});
  }

  // The newest connection of that device; none when it is offline.
  const Agent* agent_of(const std::string& device_id) const {
    for (auto it = agents.rbegin(); it != agents.rend(); ++it)
      if (it->device_id == device_id) return &*it;
    return nullptr;
  }

  // A viewer window's credential: the viewer page's own token as the ticket.
  HttpReply viewer_ticket(const HttpRequest& req) {
    if (!signed_in(req)) return signed_out();
    const json body = json::parse(req.body, nullptr, false);
    const std::string device_id = body.is_object() ? text_member(body, "deviceId") : std::string();
    {
      std::lock_guard lock(mu);
      if (!agent_of(device_id)) return json_reply(409, {{"error", "that computer is offline"}});
    }
    const auto expires = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    return json_reply(200, {{"ticket", token},
                            {"deviceId", device_id},
                            {"refreshId", random_hex(8)},
                            {"refreshToken", random_hex(32)},
                            {"refreshExpiresAt", expires}});
  }

  // --- support invitations (`tq-agent mayday`) ---

  std::vector<Action> on_mayday(std::size_t conn, const std::string& t, const json& message) {
    const auto now_ms = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (t == "register") {
      mayday.insert(conn);
      scopes_of[conn] = message.contains("scopes") ? message["scopes"] : json::array({"view"});
      log("support invitation registered");
      return {Action::json(mayday_registered(service->http_url(), scopes_of[conn], now_ms))};
    }
    if (t == "mayday-rotate") return {Action::json(mayday_registered(service->http_url(), scopes_of[conn], now_ms))};
    if (t == "mayday-revoke") {
      log("support invitation revoked");
      return {Action::json({{"t", "mayday-revoked"}})};
    }
    return {};
  }
  std::map<std::size_t, json> scopes_of;  // support connection -> the scopes it asked for

  std::vector<Action> on_message(std::size_t conn, const json& message) {
    const std::string t = text_member(message, "t");
    std::lock_guard lock(mu);
    if (stopping) return {};
    if ((t == "register" && text_member(message, "role") == "agent-mayday") || mayday.count(conn))
      return on_mayday(conn, t, message);
    if (t == "register") return on_register(conn, message);
    if (is_agent(conn)) {
      on_agent_message(conn, t, message);
      return {};
    }
    return on_page_message(conn, t, message);
  }

  std::string device_key(const std::string& device_id) const {
    return derived_hex(options.enroll_password, "device-key\n" + device_id);
  }

  std::vector<Action> on_register(std::size_t conn, const json& message) {
    const std::string device_id = text_member(message, "deviceId");
    if (text_member(message, "role") != "agent" || options.enroll_password.empty() || device_id.rfind("local-", 0) != 0 ||
        !same_secret(text_member(message, "key"), device_key(device_id))) {
      log("refused a registration for device '" + device_id + "'");
      return {Action::json({{"t", "error"}, {"message", "bad device key"}})};
    }
    std::erase_if(agents, [&](const Agent& a) { return a.conn == conn; });
    Agent agent{conn, device_id, text_member(message, "name"), json::array()};
    if (auto monitors = message.find("monitors"); monitors != message.end() && monitors->is_array())
      agent.monitors = *monitors;
    agents.push_back(std::move(agent));
    log("agent online: " + text_member(message, "name") + " (" + device_id + ")");
    return {Action::json({{"t", "registered"}, {"deviceId", device_id}})};
  }

  void on_agent_message(std::size_t conn, const std::string& t, const json& message) {
    if (t == "monitors") {
      for (Agent& a : agents) {
        if (a.conn != conn || !message.contains("monitors") || !message["monitors"].is_array()) continue;
        a.monitors = message["monitors"];
        // Its viewers learn it too: the monitor one of them watches may be gone.
        for (const auto& [id, session] : sessions)
          if (session.agent == conn) service->send(session.page, {{"t", "monitors"}, {"monitors", monitor_choices(a)}});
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
                      {"id", m.is_object() ? m.value("id", std::string()) : std::string()},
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
      // The app's viewer window names its computer; the demo page takes the newest.
      const std::string target = text_member(message, "target");
      const Agent* agent = target.empty() ? active_agent() : agent_of(target);
      if (!agent) return {page_error("offline", "no computer is online"), Action::close()};
      std::uint64_t monitor = 0;
      if (auto it = message.find("monitor"); it != message.end() && it->is_number_unsigned())
        monitor = it->get<std::uint64_t>();
      if (!agent->monitors.empty() && monitor >= agent->monitors.size()) {
        // Counted from 1 here, as the page's monitor menu and its address do.
        return {page_error("monitor", "this computer has no monitor " + std::to_string(monitor + 1) + " (it has " +
                                          std::to_string(agent->monitors.size()) + ")"),
                Action::close()};
      }
      // A files-only session, as a viewer page for file transfer asks.
      const bool files_only = text_member(message, "mode") == "files";
      json capabilities = files_only ? json::array({"files", "unattended"})
                                     : json::array({"view", "clipboard", "files", "unattended"});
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
    if (mayday.erase(conn)) {
      scopes_of.erase(conn);
      return;
    }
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
  s->token = s->options.enroll_password.empty() ? random_hex(16)
                                                 : derived_hex(s->options.enroll_password, "viewer-token").substr(0, 32);
  s->page_html = read_file(s->options.page_dir / "viewer.html");
  test::Options server;
  server.port = s->options.port;
  server.tls = s->options.tls;
  server.certificate_names = {"localhost"};
  s->service = std::make_unique<test::ServiceDouble>(server);
  for (const char* script : {"viewer.js", "control.js", "files.js"}) {
    s->service->route("GET", std::string("/") + script,
                      HttpReply{200, read_file(s->options.page_dir / script), "text/javascript; charset=utf-8"});
  }
  s->service->route("POST", "/api/app/login", [s](const HttpRequest& req) { return s->login(req); });
  s->service->route("GET", "/view/" + s->token + "?*",
                    HttpReply{200, s->page_html, "text/html; charset=utf-8"});
  s->service->route("GET", "/api/machines", [s](const HttpRequest& req) { return s->machines(req); });
  s->service->route("POST", "/api/viewer-ticket", [s](const HttpRequest& req) { return s->viewer_ticket(req); });
  // The app's viewer window opens the same page, with its ticket in session storage.
  s->service->route("GET", "/viewer.html?*", HttpReply{200, s->page_html, "text/html; charset=utf-8"});
  for (const char* path : {"/api/remove", "/api/power", "/api/remote-claims", "/api/wake", "/api/rename",
                           "/api/fleet/search", "/api/fleet/peek", "/api/fleet/throw", "/api/fleet/send",
                           "/api/watches", "/api/disconnect"}) {
    s->service->route("POST", path, HttpReply{501, json({{"error", "the local stand-in service does not do this"}}).dump()});
  }
  for (const char* path : {"/api/fleet/stats", "/api/watches"})
    s->service->route("GET", path, HttpReply{501, json({{"error", "the local stand-in service does not do this"}}).dump()});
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

std::filesystem::path LocalService::ca_file() const { return state_->service->ca_file(); }

std::string LocalService::viewer_url() const { return state_->service->http_url() + "/view/" + state_->token; }

}  // namespace kelvo::local_service
