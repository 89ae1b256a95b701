#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Xlib's extension libraries (RandR, MIT-SHM, XTEST, ...) keep process-wide
// lists of the displays that used each extension, and XCloseDisplay edits
// them while other threads' extension calls read them: a display closed
// while another thread makes an extension call on its own display corrupts
// the heap. So no display is closed while the process runs: a dropped
// connection goes back to this pool, and the next open() on the same
// display name takes it again. Since none is ever closed, the pool has a
// ceiling: an X server admits a limited number of clients (commonly 256)
// and the user's own programs need them. At the ceiling open() waits until
// another user drops a connection. A connection whose server went away
// holds no place at that server and is never reused: it is closed once its
// user drops it, when no request is in flight on it and no thread uses it
// any more. Kept, each would cost a descriptor and its buffers for every
// restart of the server that the process outlives.
struct Pool {
  std::mutex mu;
  std::condition_variable returned;
  std::vector<std::pair<std::string, Display*>> idle;  // display name, connection
  std::map<std::string, PoolCounts> counts;             // by display name
};

Pool& pool() {
  static auto* p = new Pool();  // never destroyed: its displays stay open
  return *p;
}

std::string display_name_from_env() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

// Caller holds pool().mu.
Display* take_idle_locked(Pool& p, const std::string& name) {
  for (auto it = p.idle.rbegin(); it != p.idle.rend(); ++it) {
    if (it->first != name) continue;
    Display* dpy = it->second;
    p.idle.erase(std::next(it).base());
    --p.counts[name].idle;
    return dpy;
  }
  return nullptr;
}

}  // namespace

PoolCounts pool_counts() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  auto it = p.counts.find(display_name_from_env());
  return it == p.counts.end() ? PoolCounts{} : it->second;
}

std::unique_ptr<Connection> Connection::open() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error_log);
  });
  const std::string name = display_name_from_env();
  Pool& p = pool();
  std::unique_lock lock(p.mu);
  bool told = false;
  for (;;) {
    if (Display* idle = take_idle_locked(p, name)) {
      lock.unlock();
      std::unique_ptr<Connection> conn(new Connection(idle, name));
      // The server may have gone while the connection sat in the pool.
      XSync(idle, False);
      if (!conn->lost_) return conn;
      conn.reset();  // uncounts it
      lock.lock();
      continue;
    }
    PoolCounts& counts = p.counts[name];
    if (counts.open < kMaxConnections) {
      ++counts.open;  // the place is taken before the (slow) connect
      lock.unlock();
      Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
      if (dpy) return std::unique_ptr<Connection>(new Connection(dpy, name));
      lock.lock();
      --p.counts[name].open;
      p.returned.notify_all();
      return nullptr;
    }
    if (!told) {
      LOG_WARN("tq_agent::capture", "all {} X connections are in use; waiting for one to be dropped", kMaxConnections);
      told = true;
    }
    ++counts.waiting;
    p.returned.wait(lock);
    --p.counts[name].waiting;
  }
}

Connection::Connection(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {
  XSetIOErrorExitHandler(dpy_, &Connection::on_io_error, this);
}

Connection::~Connection() {
  // Whatever the last user left (errors, events) ends here, not with the
  // next one; closing would have dropped it just the same.
  const bool had_error = t_protocol_error;
  if (!lost_) XSync(dpy_, True);
  t_protocol_error = had_error;
  XSetIOErrorExitHandler(dpy_, &Connection::on_io_error, nullptr);
  Pool& p = pool();
  {
    std::lock_guard lock(p.mu);
    PoolCounts& counts = p.counts[name_];
    if (lost_) {
      --counts.open;  // dead: never handed out again
    } else {
      p.idle.emplace_back(name_, dpy_);
      ++counts.idle;
    }
  }
  p.returned.notify_all();
  if (lost_) XCloseDisplay(dpy_);
}

void Connection::on_io_error(Display*, void* self) {
  // Returning (instead of exiting) leaves the Display marked dead: Xlib then
  // answers every request with failure and never blocks on the socket.
  if (!self) return;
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

std::optional<Size> root_size(Connection& c) {
  if (c.lost()) return std::nullopt;
  Window root_ret = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(c.get(), c.root(), &root_ret, &x, &y, &w, &h, &border, &depth) || w == 0 || h == 0)
    return std::nullopt;
  return Size{int(w), int(h)};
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
