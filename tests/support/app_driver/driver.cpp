#include "tests/support/app_driver/driver.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "common/file_io.h"
#include "common/json.h"
#include "platform/gui/app_window.h"
#include "platform/gui/gui_loop.h"
#include "platform/gui/web_view.h"
#include "platform/gui/web_view_probe.h"

namespace kelvo::test {
namespace {

using nlohmann::json;
using Reply = std::function<void(json)>;

json failure(const std::string& why) { return json{{"ok", false}, {"error", why}}; }

// Runs one command on the main thread; `reply` is called there, once.
void run_command(app::MainViewAccess access, const DriverOps& extra, const json& cmd, Reply reply) {
  const std::string op = cmd.value("op", "");
  if (auto own = extra.find(op); own != extra.end()) {
    reply(own->second(cmd));
  } else if (op == "eval") {
    platform::evaluate_for_result(access.view, cmd.value("js", ""), [reply](Result<std::string> r) {
      reply(r ? json{{"ok", true}, {"value", *r}} : failure(r.error().message()));
    });
  } else if (op == "snapshot") {
    const std::string path = cmd.value("path", "");
    platform::snapshot_png(access.view, [reply, path](Result<std::string> png) {
      if (!png) return reply(failure(png.error().message()));
      auto written = write_file_atomic(path, *png, 0600);
      reply(written ? json{{"ok", true}} : failure(written.error().message()));
    });
  } else if (op == "close") {
    access.window.request_close();
    reply(json{{"ok", true}});
  } else if (op == "focus") {
    access.window.send_focus_change(cmd.value("in", true));
    reply(json{{"ok", true}});
  } else if (op == "hide") {
    access.window.hide();
    reply(json{{"ok", true}});
  } else if (op == "state") {
    reply(json{{"ok", true}, {"title", access.window.title()}, {"uri", access.view.uri()}, {"visible", access.window.visible()}});
  } else if (op == "message") {
    platform::deliver_message(access.view, cmd.value("uri", ""), cmd.value("text", ""));
    reply(json{{"ok", true}});
  } else {
    reply(failure("unknown op"));
  }
}

bool write_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

void serve_client(int fd, app::MainViewAccess access, const DriverOps& extra) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, std::size_t(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      json answer;
      auto cmd = parse_json_strict(line);
      if (!cmd || !cmd->is_object()) {
        answer = failure("bad command");
      } else {
        auto promise = std::make_shared<std::promise<json>>();
        auto future = promise->get_future();
        const bool posted = platform::gui_proxy().post([access, &extra, c = *cmd, promise] {
          run_command(access, extra, c, [promise](json j) { promise->set_value(std::move(j)); });
        });
        if (!posted) return;
        answer = future.get();
      }
      if (!write_all(fd, to_wire(answer) + "\n")) return;
    }
  }
}

}  // namespace

void start_app_driver(const std::string& socket_path, app::MainViewAccess access, DriverOps extra) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socket_path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  auto ops = std::make_shared<const DriverOps>(std::move(extra));
  std::thread([fd, access, ops] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([client, access, ops] {
        serve_client(client, access, *ops);
        ::close(client);
      }).detach();
    }
  }).detach();
}

}  // namespace kelvo::test
