#include "rtc/net_thread.h"

#include <usrsctp.h>

#include <chrono>

#include "rtc/sctp_transport.h"

// GLib hands a posted job to the net thread under locks TSan cannot see
// (GLib is not instrumented), so the hand-off is told to it here: without
// that, every job would race with its poster.
#if defined(__SANITIZE_THREAD__)
#define KELVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVO_TSAN 1
#endif
#endif
#ifdef KELVO_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace kelvo::rtc {
namespace {

constexpr guint kSctpTimerMs = 10;

void handed_over(void* job) {
#ifdef KELVO_TSAN
  __tsan_release(job);
#else
  (void)job;
#endif
}

void taken_over(void* job) {
#ifdef KELVO_TSAN
  __tsan_acquire(job);
#else
  (void)job;
#endif
}

gboolean run_posted(gpointer data) {
  taken_over(data);
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean sctp_timers(gpointer data) {
  auto* last = static_cast<std::chrono::steady_clock::time_point*>(data);
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count();
  if (elapsed > 0) {
    *last += std::chrono::milliseconds(elapsed);
    usrsctp_handle_timers(static_cast<uint32_t>(elapsed));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

NetThread& NetThread::instance() {
  // Deliberately never destroyed: see the header.
  static NetThread* net = new NetThread();
  return *net;
}

NetThread::NetThread()
    : ctx_(g_main_context_new()),
      loop_(g_main_loop_new(ctx_, FALSE)),
      certificate_(std::make_unique<Certificate>(Certificate::generate())) {
  // usrsctp without its own threads: every callback comes on the thread
  // that calls into it, which is always this one.
  usrsctp_init_nothreads(0, &sctp_conn_output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  GSource* timer = g_timeout_source_new(kSctpTimerMs);
  g_source_set_callback(timer, sctp_timers, new std::chrono::steady_clock::time_point(std::chrono::steady_clock::now()),
                        nullptr);
  g_source_attach(timer, ctx_);
  g_source_unref(timer);
  thread_ = std::thread([this] { run(); });
}

void NetThread::run() {
  g_main_context_push_thread_default(ctx_);
  g_main_loop_run(loop_);
}

void NetThread::post(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(idle, run_posted, job, free_posted);
  // Everything made for the job so far, GLib's source among it, is the net
  // thread's from here on.
  handed_over(job);
  g_source_attach(idle, ctx_);
  g_source_unref(idle);
}

}  // namespace kelvo::rtc
