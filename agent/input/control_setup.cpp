#include "agent/capture/pipeline_registry.h"
#include "agent/input/clipboard_senders.h"
#include "agent/input/control_channel.h"
#include "agent/input/control_senders.h"
#include "agent/input/audio.h"
#include "agent/webrtc_peer/session_signals.h"
#include "common/spawn.h"

namespace kelvo::agent {
namespace {

class ControlChannels final : public ControlServices {
 public:
  explicit ControlChannels(ControlHost host) : host_(std::make_shared<const ControlHost>(make_control_host(std::move(host)))) {}

  void setup_control_channel(ControlChannelStart start) override { agent::setup_control_channel(std::move(start), host_); }

  void setup_audio_channel(std::shared_ptr<rtc::DataChannel> channel, std::string short_id,
                           asio::any_io_executor executor) override {
    agent::setup_audio_channel(std::move(channel), std::move(short_id), std::move(executor));
  }

 private:
  std::shared_ptr<const ControlHost> host_;
};

}  // namespace

std::shared_ptr<ControlServices> make_control_services(ControlHost host) {
  return std::make_shared<ControlChannels>(std::move(host));
}

void setup_control_channel(ControlChannelStart start, std::shared_ptr<const ControlHost> host) {
  const auto& caps = start.capabilities;
  const asio::any_io_executor ex = start.executor;
  std::shared_ptr<rtc::DataChannel> channel = start.channel;
  auto follow_enabled = std::make_shared<std::atomic<bool>>(false);
  if (caps.view) {
    spawn_detached(ex, run_active_monitor_follow(start.short_id, channel, follow_enabled, host), "active monitor follow");
  }

  auto context = std::make_shared<ControlChannelContext>();
  context->session_label = start.short_id;
  context->session_id = start.session_id;
  context->follow_enabled = follow_enabled;
  context->peer_connection = start.peer;
  context->signaling_writer = start.signal;
  context->restart_guard = std::make_shared<AsyncMutex>();
  context->session_stats = start.counters ? start.counters : std::make_shared<SessionStats>();
  context->channel = channel;
  context->monitor = start.monitor;
  context->can_view = caps.view;
  context->can_control = caps.control;
  context->can_use_clipboard = caps.clipboard;
  context->can_power = caps.power;
  context->can_print = caps.printing;
  context->host = host;
  context->executor = ex;
  channel->on_message([context](rtc::Message message) { return control_message_handler(*context, message); });

  HelloFacts facts{caps, start.rtp_selection != nullptr, start.monitor};
  // Weak: the channel keeps this handler, which must not keep the channel.
  channel->on_open([weak = std::weak_ptr<rtc::DataChannel>(channel), host, facts, ex] {
    if (auto open = weak.lock()) spawn_detached(ex, send_hello(host, facts, std::move(open)), "control hello");
  });

  spawn_detached(ex, run_host_chat_sender(host_chat_broadcast().subscribe(), channel), "host chat sender");
  auto pipeline = monitor_video_state(start.monitor);
  spawn_detached(ex, run_capstate_sender(start.short_id, channel, pipeline, host->times), "capstate sender");
  spawn_detached(ex, run_health_sender(channel, pipeline, context->session_stats, start.rtp_selection, host->times),
                 "health sender");

  if (caps.clipboard) {
    ClipboardHub& hub = host->clipboard_hub();
    ReceiptNoteSink note = [host, label = start.short_id](ReceiptNote what) { host->receipt_note(label, what); };
    auto images = hub.subscribe_image();
    hub.ensure_clipboard_monitor();
    spawn_detached(ex, run_clipboard_image_sender(std::move(images), channel, note), "clipboard image sender");
    auto texts = hub.subscribe_text();
    hub.ensure_clipboard_monitor();
    spawn_detached(ex, run_clipboard_text_sender(std::move(texts), channel, note), "clipboard text sender");
  }
}

}  // namespace kelvo::agent
