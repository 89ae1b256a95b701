// kelvo-native-viewer: a WebRTC viewer on GStreamer's webrtcbin for tests.
// JSON lines on standard input and output (see viewer.h).
//
//   kelvo-native-viewer [--address IP]... [--stun stun://host:port]
//                       [--turn turn://user:password@host:port]... [--relay-only]
//                       [--decoder ELEMENT] [--latency MS]
#include <gst/gst.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>

#include "output.h"
#include "viewer.h"

namespace {

using kelvo::viewer::Viewer;
using kelvo::viewer::ViewerOptions;

struct Input {
  Viewer* viewer;
  GMainLoop* loop;
  std::string line;  // empty: end of input
};

gboolean handle_input(gpointer p) {
  auto* in = static_cast<Input*>(p);
  bool go_on = false;
  if (!in->line.empty()) {
    auto message = nlohmann::json::parse(in->line, nullptr, false);
    if (message.is_discarded())
      kelvo::viewer::emit_error("input line is not JSON");
    else
      go_on = in->viewer->handle(message);
  }
  if (!go_on) g_main_loop_quit(in->loop);
  delete in;
  return G_SOURCE_REMOVE;
}

bool parse_args(int argc, char** argv, ViewerOptions& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--relay-only") {
      o.relay_only = true;
    } else if (arg == "--address") {
      if (!value(v)) return false;
      o.local_addresses.push_back(v);
    } else if (arg == "--stun") {
      if (!value(o.stun_server)) return false;
    } else if (arg == "--turn") {
      if (!value(v)) return false;
      o.turn_servers.push_back(v);
    } else if (arg == "--decoder") {
      if (!value(o.decoder)) return false;
    } else if (arg == "--latency") {
      if (!value(v)) return false;
      try {
        size_t used = 0;
        unsigned long ms = std::stoul(v, &used);
        if (used != v.size() || ms > 10000) throw std::out_of_range(v);
        o.latency_ms = static_cast<unsigned>(ms);
      } catch (const std::exception&) {
        error = "--latency takes milliseconds from 0 to 10000";
        return false;
      }
    } else {
      error = "unknown argument " + arg;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  gst_init(&argc, &argv);
  ViewerOptions options;
  std::string error;
  if (!parse_args(argc, argv, options, error)) {
    std::cerr << "kelvo-native-viewer: " << error << "\n";
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  {
    Viewer viewer(options);
    if (!viewer.start(error)) {
      kelvo::viewer::emit_error(error);
      status = 1;
    } else {
      // Lines are read on a thread of their own and handled on the main loop.
      std::thread reader([&viewer, loop] {
        std::string line;
        while (std::getline(std::cin, line)) {
          if (line.empty()) continue;
          g_main_context_invoke(nullptr, &handle_input, new Input{&viewer, loop, line});
        }
        g_main_context_invoke(nullptr, &handle_input, new Input{&viewer, loop, ""});
      });
      reader.detach();  // may sit in a read when we quit; the process ends anyway
      g_main_loop_run(loop);
    }
  }
  g_main_loop_unref(loop);
  // The reader thread may still hold a pending line for a gone viewer: leave
  // without running static destructors under it.
  std::cout.flush();
  _exit(status);
}
