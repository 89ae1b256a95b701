#include "platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "platform/linux/selection_data.h"
#include "platform/linux/x11_connection.h"

namespace kelvo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long another program may take to answer one step of a transfer.
constexpr auto kAnswerWait = 1000ms;
// Texts above this go out in INCR steps of this size.
constexpr size_t kIncrChunk = 256 * 1024;
// An INCR transfer the requestor stopped taking is given up after this.
constexpr auto kIncrStall = 5000ms;
// How long a caller waits for the owner thread at most.
constexpr auto kCallerWait = 10s;

using x11::latin1_to_utf8;
using x11::Property;
using x11::utf8_to_latin1;

using Outcome = std::variant<std::string, ClipboardImage, std::monostate, Error, std::optional<uint64_t>>;

struct Request {
  enum class Kind { ReadText, ReadImage, Write, ChangeMark } kind;
  std::string text;
  std::promise<Outcome> done;
};

// One INCR transfer out to another program.
struct OutgoingIncr {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  size_t offset = 0;
  bool finished = false;  // the closing empty step has been written
  Clock::time_point last_step;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  Result<std::string> read_text() override {
    auto got = submit(Request::Kind::ReadText, {});
    if (auto* e = std::get_if<Error>(&got)) return *e;
    return std::get<std::string>(std::move(got));
  }
  Result<ClipboardImage> read_image() override {
    auto got = submit(Request::Kind::ReadImage, {});
    if (auto* e = std::get_if<Error>(&got)) return *e;
    return std::get<ClipboardImage>(std::move(got));
  }
  Result<void> write_text(std::string_view text) override {
    auto got = submit(Request::Kind::Write, std::string(text));
    if (auto* e = std::get_if<Error>(&got)) return *e;
    return success();
  }
  bool owns_text() const override { return owned_.load(); }
  std::optional<uint64_t> change_mark() override {
    auto got = submit(Request::Kind::ChangeMark, {});
    if (auto* mark = std::get_if<std::optional<uint64_t>>(&got)) return *mark;
    return std::nullopt;
  }

 private:
  Outcome submit(Request::Kind kind, std::string text) {
    auto request = std::make_shared<Request>();
    request->kind = kind;
    request->text = std::move(text);
    auto future = request->done.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(request);
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (future.wait_for(kCallerWait) != std::future_status::ready)
      return make_error("the clipboard owner did not answer in time");
    return future.get();
  }

  std::shared_ptr<Request> next_request() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return nullptr;
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  bool connect() {
    if (conn_ && !conn_->lost()) return true;
    conn_.reset();
    owned_ = false;
    outgoing_.clear();
    conn_ = x11::Connection::open();
    if (!conn_) return false;
    Display* d = conn_->get();
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(d, conn_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                         &attrs);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    incr_ = XInternAtom(d, "INCR", False);
    png_ = XInternAtom(d, "image/png", False);
    prop_ = XInternAtom(d, "KELVO_CLIPBOARD", False);
    watch_owner_changes();
    // A new connection knows nothing of what happened before it.
    ++mark_;
    XFlush(d);
    return !conn_->sync_had_error();
  }

  // Asks the server to report every new owner of the clipboard (XFIXES),
  // so the content is read again only when it may have changed.
  void watch_owner_changes() {
    Display* d = conn_->get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    owner_event_ = -1;
    if (!XFixesQueryExtension(d, &event_base, &error_base) || !XFixesQueryVersion(d, &major, &minor) || major < 1)
      return;
    XFixesSelectSelectionInput(d, win_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    owner_event_ = event_base + XFixesSelectionNotify;
  }

  std::optional<uint64_t> current_mark() {
    if (owner_event_ < 0) return std::nullopt;
    // Every owner change the server made before this point has reached us.
    XSync(conn_->get(), False);
    drain_events();
    if (conn_->lost()) return std::nullopt;
    return mark_;
  }

  void run() {
    for (;;) {
      if (conn_ && !conn_->lost()) drain_events();
      if (conn_ && conn_->lost()) owned_ = false;  // a lost display holds nothing of ours
      while (auto request = next_request()) serve(*request);
      expire_stalled();
      pollfd fds[2] = {{wake_, POLLIN, 0}, {conn_ && !conn_->lost() ? ConnectionNumber(conn_->get()) : -1, POLLIN, 0}};
      const int timeout = outgoing_.empty() ? -1 : 500;
      ::poll(fds, 2, timeout);
      if (fds[0].revents & POLLIN) {
        uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
  }

  void serve(Request& request) {
    if (!connect()) {
      if (request.kind == Request::Kind::ChangeMark) {
        request.done.set_value(std::optional<uint64_t>{});
      } else {
        request.done.set_value(make_error("no X11 display for the clipboard"));
      }
      return;
    }
    switch (request.kind) {
      case Request::Kind::Write:
        request.done.set_value(take_ownership(std::move(request.text)));
        break;
      case Request::Kind::ReadText:
        request.done.set_value(read_text_now());
        break;
      case Request::Kind::ReadImage:
        request.done.set_value(read_image_now());
        break;
      case Request::Kind::ChangeMark:
        request.done.set_value(current_mark());
        break;
    }
  }

  Outcome take_ownership(std::string text) {
    Display* d = conn_->get();
    text_ = std::move(text);
    XSetSelectionOwner(d, clipboard_, win_, CurrentTime);
    if (XGetSelectionOwner(d, clipboard_) != win_ || conn_->lost()) {
      owned_ = false;
      return make_error("another program kept the clipboard");
    }
    owned_ = true;
    XFlush(d);
    return std::monostate{};
  }

  Outcome read_text_now() {
    // Some owners answer every target with what they hold: the type they
    // give says what it is.
    Atom type = None;
    auto data = convert(utf8_, &type);
    if (!data) data = convert(XA_STRING, &type);
    if (!data) return data.error();
    if (type == XA_STRING) return latin1_to_utf8(*data);
    return std::string(data->begin(), data->end());
  }

  Outcome read_image_now() {
    Atom type = None;
    auto data = convert(png_, &type);
    if (!data) return data.error();
    if (type != png_) return make_error("the clipboard holds no image");
    auto image = decode_png_rgba(*data);
    if (!image) return image.error();
    return std::move(*image);
  }

  // ---- events ----

  void drain_events() {
    Display* d = conn_->get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      dispatch(ev);
    }
  }

  void dispatch(XEvent& ev) {
    if (owner_event_ >= 0 && ev.type == owner_event_) {
      if (reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev).selection == clipboard_) ++mark_;
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) {
          owned_ = false;
          text_.clear();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) next_incr_step(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // Waits for the first event that `want` accepts, serving every other one.
  template <class Pred>
  std::optional<XEvent> wait_event(Clock::duration limit, Pred want) {
    Display* d = conn_->get();
    const auto deadline = Clock::now() + limit;
    XFlush(d);
    for (;;) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (want(ev)) return ev;
        dispatch(ev);
      }
      if (conn_->lost()) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, int(left));
    }
  }

  Property read_property(Window w, Atom property, bool remove) {
    Property out;
    Display* d = conn_->get();
    long offset = 0;  // in 32-bit units
    for (;;) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, w, property, offset, 1 << 20, False, AnyPropertyType, &type, &format, &count, &after,
                             &data) != Success) {
        return out;
      }
      offset += x11::append_property_piece(out, type, format, data, count, kMaxClipboardTransferBytes);
      if (data) XFree(data);
      if (out.too_large) break;
      if (after == 0 || count == 0) break;
    }
    if (remove) XDeleteProperty(d, w, property);
    return out;
  }

  // The selection converted to `target`, read whole (INCR included).
  Result<std::vector<uint8_t>> convert(Atom target, Atom* type) {
    Display* d = conn_->get();
    XDeleteProperty(d, win_, prop_);
    XConvertSelection(d, clipboard_, target, prop_, win_, CurrentTime);
    auto notified = wait_event(kAnswerWait, [&](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == win_ && ev.xselection.selection == clipboard_;
    });
    if (!notified) return make_error("the clipboard owner did not answer");
    if (notified->xselection.property == None) return make_error("the clipboard holds no such content");
    Property first = read_property(win_, prop_, true);
    if (first.too_large) return make_error("the clipboard content is too large");
    *type = first.type;
    if (first.type != incr_) {
      if (first.format != 8) return make_error("the clipboard content has an unexpected format");
      return std::move(first.bytes);
    }
    // INCR: each step appears as a new value; deleting it asks for the next.
    x11::IncrAssembly incoming(kMaxClipboardTransferBytes);
    if (auto started = incoming.start(first); !started) return started.error();
    XFlush(d);
    for (;;) {
      auto step = wait_event(kAnswerWait, [&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == prop_ &&
               ev.xproperty.state == PropertyNewValue;
      });
      if (!step) return make_error("the clipboard owner stopped sending");
      Property part = read_property(win_, prop_, true);
      XFlush(d);
      auto done = incoming.add(part);
      if (!done) return done.error();
      if (*done) break;
    }
    *type = incoming.type();  // the steps say
    return incoming.take();
  }

  // ---- serving our text ----

  void answer(const XSelectionRequestEvent& req) {
    Display* d = conn_->get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    const Atom property = req.property == None ? req.target : req.property;
    if (owned_ && req.selection == clipboard_) {
      if (req.target == targets_) {
        const Atom offered[] = {targets_, utf8_, XA_STRING};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == XA_STRING) {
        std::string data = req.target == utf8_ ? text_ : utf8_to_latin1(text_);
        if (data.size() > kIncrChunk) {
          start_incr(req.requestor, property, req.target, std::move(data));
        } else {
          XChangeProperty(d, req.requestor, property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        }
        reply.property = property;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  void start_incr(Window requestor, Atom property, Atom type, std::string&& data) {
    Display* d = conn_->get();
    // Our own window already listens for property changes; a foreign one is
    // asked to tell us when the requestor deletes each step.
    if (requestor != win_) XSelectInput(d, requestor, PropertyChangeMask);
    const long size = long(data.size());
    XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    std::erase_if(outgoing_, [&](const OutgoingIncr& t) { return t.requestor == requestor && t.property == property; });
    outgoing_.push_back(OutgoingIncr{requestor, property, type, std::move(data), 0, false, Clock::now()});
  }

  void next_incr_step(Window w, Atom property) {
    Display* d = conn_->get();
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != w || it->property != property) continue;
      if (it->finished) {
        if (w != win_) XSelectInput(d, w, NoEventMask);
        outgoing_.erase(it);
        return;
      }
      const size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
      XChangeProperty(d, w, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), int(n));
      it->offset += n;
      if (n == 0) it->finished = true;
      it->last_step = Clock::now();
      XFlush(d);
      return;
    }
  }

  void expire_stalled() {
    const auto now = Clock::now();
    std::erase_if(outgoing_, [&](const OutgoingIncr& t) { return now - t.last_step > kIncrStall; });
  }

  int wake_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Request>> queue_;

  // Owner thread only.
  std::unique_ptr<x11::Connection> conn_;
  Window win_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, png_ = None, prop_ = None;
  std::atomic<bool> owned_ = false;
  // The XFIXES event that reports a new owner; -1 without the extension.
  int owner_event_ = -1;
  uint64_t mark_ = 0;
  std::string text_;
  std::vector<OutgoingIncr> outgoing_;
};

}  // namespace

Clipboard& system_clipboard() {
  // Never destroyed: its thread serves the clipboard until the process ends.
  static auto* clipboard = new X11Clipboard();
  return *clipboard;
}

}  // namespace kelvo::platform
