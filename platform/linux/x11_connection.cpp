#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <map>
#include <mutex>
#include <set>

#include "common/log.h"

namespace kelvo::platform::x11 {
namespace {

thread_local bool t_protocol_error = false;

// Xlib's default handler prints and exits; a bad request must only fail
// that request.
int on_protocol_error(Display*, XErrorEvent* ev) {
  t_protocol_error = true;
  LOG_DEBUG("tq_agent::capture", "X11 protocol error {} (request {}.{})", int(ev->error_code), int(ev->request_code),
            int(ev->minor_code));
  return 0;
}

// Xlib calls this (and then, by default, exit()) when the connection breaks.
int on_io_error_log(Display*) { return 0; }

struct HandleRegistry {
  std::mutex mu;
  std::map<std::string, MonitorHandle> handles;
  MonitorHandle next = 1;
};

HandleRegistry& registry() {
  static HandleRegistry r;
  return r;
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error_log);
  });
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  return std::unique_ptr<Connection>(new Connection(dpy));
}

Connection::Connection(Display* dpy) : dpy_(dpy) { XSetIOErrorExitHandler(dpy_, &Connection::on_io_error, this); }

Connection::~Connection() { XCloseDisplay(dpy_); }

void Connection::on_io_error(Display*, void* self) {
  // Returning (instead of exiting) leaves the Display marked dead: Xlib then
  // answers every request with failure and never blocks on the socket.
  static_cast<Connection*>(self)->lost_ = true;
  LOG_WARN("tq_agent::capture", "X11 connection lost");
}

Window Connection::root() const { return DefaultRootWindow(dpy_); }

bool Connection::sync_had_error() {
  if (lost_) return true;
  XSync(dpy_, False);
  bool had = t_protocol_error || lost_;
  t_protocol_error = false;
  return had;
}

bool has_randr15(Connection& c) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(c.get(), &event_base, &error_base)) return false;
  if (!XRRQueryVersion(c.get(), &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

std::vector<Monitor> list_monitors(Connection& c) {
  std::vector<Monitor> out;
  if (c.lost() || !has_randr15(c)) return out;
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(c.get(), c.root(), True, &count);
  if (!infos) return out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(c.get(), c.root());
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = infos[i];
    Monitor mon;
    if (char* name = XGetAtomName(c.get(), m.name)) {
      mon.name = name;
      XFree(name);
    }
    mon.x = m.x, mon.y = m.y, mon.width = m.width, mon.height = m.height;
    for (int o = 0; o < m.noutput; ++o) {
      if (o == 0) mon.first_output = m.outputs[0];
      if (!res) continue;
      if (XRROutputInfo* oi = XRRGetOutputInfo(c.get(), res, m.outputs[o])) {
        mon.outputs.emplace_back(oi->name, oi->nameLen);
        XRRFreeOutputInfo(oi);
      }
    }
    out.push_back(std::move(mon));
  }
  if (res) XRRFreeScreenResources(res);
  XRRFreeMonitors(infos);
  if (c.lost()) return {};

  // A monitor instance is its name and its outputs; its geometry may change.
  HandleRegistry& reg = registry();
  std::lock_guard lock(reg.mu);
  std::set<std::string> seen;
  for (Monitor& mon : out) {
    std::string key = mon.name;
    for (const std::string& o : mon.outputs) key += '\n' + o;
    auto [it, added] = reg.handles.try_emplace(key, 0);
    if (added) it->second = reg.next++;
    mon.handle = it->second;
    seen.insert(key);
  }
  std::erase_if(reg.handles, [&](const auto& kv) { return !seen.count(kv.first); });
  return out;
}

std::vector<uint8_t> output_edid(Connection& c, unsigned long output) {
  std::vector<uint8_t> edid;
  Atom edid_atom = XInternAtom(c.get(), "EDID", True);
  if (edid_atom == None || output == 0) return edid;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XRRGetOutputProperty(c.get(), output, edid_atom, 0, 1024, False, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) == Success &&
      data) {
    if (format == 8) edid.assign(data, data + items);
    XFree(data);
  }
  return edid;
}

}  // namespace kelvo::platform::x11
