#include "agent/fleet/desktop_session.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/debug_text.h"
#include "common/env.h"
#include "platform/process.h"

namespace kelvo::agent {
namespace {

// Enough for any listing of sessions; more is dropped.
constexpr std::size_t kOutputLimit = 64 * 1024;

Result<std::string> loginctl(const std::vector<std::string>& args, std::chrono::milliseconds wait) {
  std::vector<std::string> argv{"loginctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions options;
  options.spawn.stderr_to = platform::ChildOutput::Capture;
  options.timeout = wait;
  options.capture_limit = kOutputLimit;
  auto run = platform::run_process(argv, options);
  if (!run) return make_error("loginctl {} could not start: {}", args.front(), run.error().message());
  if (run->timed_out) return make_error("loginctl {} did not answer in time", args.front());
  if (!run->status.success()) {
    return make_error("loginctl {} failed: {}", args.front(), first_error_line(run->err));
  }
  return std::move(run->out);
}

struct Candidate {
  std::string id;
  bool on_our_display = false;
  bool active = false;
  // The agent's own display first, then an active session.
  bool better_than(const Candidate& other) const {
    if (on_our_display != other.on_our_display) return on_our_display;
    return active && !other.active;
  }
};

// An X display name without its screen number (":1.0" and ":1" are one
// display).
std::string_view display_of(std::string_view name) {
  const auto colon = name.rfind(':');
  const auto dot = name.rfind('.');
  if (colon != std::string_view::npos && dot != std::string_view::npos && dot > colon) name = name.substr(0, dot);
  return name;
}

// "Key=Value" lines of show-session.
std::optional<Candidate> graphical(const std::string& id, const std::string& properties,
                                   const std::optional<std::string>& our_display) {
  std::string type, display, state, active, klass;
  std::istringstream in(properties);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Type") type = value;
    if (key == "Display") display = value;
    if (key == "State") state = value;
    if (key == "Active") active = value;
    if (key == "Class") klass = value;
  }
  if (state == "closing") return std::nullopt;
  if (!klass.empty() && klass != "user") return std::nullopt;  // greeters and the like
  if (type != "x11" && type != "wayland" && type != "mir" && display.empty()) return std::nullopt;
  const bool ours = our_display && !display.empty() && display_of(display) == display_of(*our_display);
  return Candidate{id, ours, active == "yes"};
}

}  // namespace

Result<std::string> desktop_session_id(std::chrono::milliseconds wait) {
  if (auto id = env_var("XDG_SESSION_ID"); id && !id->empty()) return *id;
  auto listing = loginctl({"list-sessions", "--no-legend"}, wait);
  if (!listing) return listing.error();
  const std::string uid = std::to_string(::geteuid());
  const std::optional<std::string> our_display = env_var("DISPLAY");
  std::optional<Candidate> chosen;
  std::istringstream rows(*listing);
  for (std::string row; std::getline(rows, row);) {
    // SESSION UID USER SEAT TTY ..., the columns after UID vary by version.
    std::istringstream columns(row);
    std::string id, owner;
    if (!(columns >> id >> owner) || owner != uid) continue;
    // A session id is a plain word; anything else is not passed on.
    if (id.front() == '-' ||
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != std::string::npos)
      continue;
    auto properties = loginctl({"show-session", id, "-p", "Type", "-p", "Display", "-p", "State", "-p", "Active",
                                "-p", "Class"},
                               wait);
    if (!properties) continue;
    auto candidate = graphical(id, *properties, our_display);
    if (!candidate) continue;
    if (!chosen || candidate->better_than(*chosen)) chosen = std::move(candidate);
  }
  if (!chosen) return make_error("no graphical login session of user {} was found", uid);
  return chosen->id;
}

std::string first_error_line(std::string_view text) {
  constexpr std::size_t kLongest = 300;
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return clip_wire_text(text.substr(0, text.find_first_of("\r\n")), kLongest);
}

}  // namespace kelvo::agent
