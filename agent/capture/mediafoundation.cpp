#include "agent/capture/mediafoundation.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/log_targets.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Runtimes whose apartment the calling thread joined.
thread_local std::vector<uint64_t> t_mta_joined;
std::atomic<uint64_t> g_next_runtime_id{1};

struct Drained {
  bool more = false;
};

Result<Drained> mf_drain_output(MfEncoder& enc, std::vector<uint8_t>& out, int& renegotiations) {
  MfStreamInfo info;
  if (MfStatus s = enc.transform->output_stream_info(info); mf_failed(s))
    return make_error("{}: ProcessOutput: {}", enc.name, mf_status_text(s));
  std::shared_ptr<MfSample> sample;
  if (!(info.flags & (kMfProvidesSamples | kMfCanProvideSamples))) {
    std::optional<uint32_t> align;
    if (info.alignment >= 2) align = info.alignment - 1;
    auto buffer = enc.runtime.platform().create_buffer(std::max<size_t>(info.size, 1), align);
    if (!buffer) return buffer.error();
    sample = std::make_shared<MfSample>();
    sample->buffers.push_back(std::move(*buffer));
  }
  MfStatus s = enc.transform->process_output(sample);
  if (s == kMfStreamChange) {
    if (++renegotiations > 4)
      return make_error("{}: renegotiated its output type {} times on one frame", enc.name, renegotiations);
    MfMediaType type;
    if (MfStatus t = enc.transform->first_available_output_type(type); mf_failed(t))
      return make_error("{}: ProcessOutput: {}", enc.name, mf_status_text(t));
    if (MfStatus t = enc.transform->set_output_type(type); mf_failed(t))
      return make_error("{}: ProcessOutput: {}", enc.name, mf_status_text(t));
    return Drained{true};
  }
  if (s == kMfNeedMoreInput) return Drained{false};
  if (mf_failed(s)) return make_error("{}: ProcessOutput: {}", enc.name, mf_status_text(s));
  if (!sample) return Drained{false};
  // One contiguous run of bytes: the buffers in order.
  for (const auto& b : sample->buffers) {
    uint8_t* p = b->lock();
    if (p) out.insert(out.end(), p, p + std::min(b->current_length, b->max_length()));
    b->unlock();
  }
  enc.outputs += 1;
  return Drained{true};
}

}  // namespace

std::string mf_status_text(MfStatus s) { return fmt::format("0x{:08X}", uint32_t(s)); }

MfRuntime::MfRuntime(MfPlatform& platform, MfTimings timings)
    : platform_(platform), timings_(timings), id_(g_next_runtime_id.fetch_add(1)) {}

Result<void> MfRuntime::ensure_mta() {
  if (std::find(t_mta_joined.begin(), t_mta_joined.end(), id_) == t_mta_joined.end()) {
    MfStatus s = platform_.co_initialize_mta();
    if (s == kMfChangedMode) return make_error("this thread is in a single-threaded apartment; Media Foundation needs the MTA");
    if (mf_failed(s)) return make_error("CoInitializeEx: {}", mf_status_text(s));
    t_mta_joined.push_back(id_);
  }
  std::call_once(startup_once_, [&] {
    if (MfStatus s = platform_.startup(); mf_failed(s)) startup_error_ = mf_status_text(s);
  });
  if (startup_error_) return make_error("MFStartup failed: {}", *startup_error_);
  return success();
}

bool MfRuntime::probe_once() {
  std::call_once(probe_once_, [&] {
    auto t0 = Clock::now();
    auto enc = mf_create_encoder(*this, 1280, 720, 4'000'000, 30);
    if (enc) {
      enc->reset();
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      LOG_INFO(kMediaFoundationLog, "Media Foundation: hardware H.264 encoder available ({:.0f} ms probe)", ms);
      probe_answer_ = true;
    } else {
      LOG_INFO(kMediaFoundationLog, "Media Foundation: no hardware encoder ({}) — OpenH264 will be used",
               enc.error().message());
    }
  });
  return probe_answer_;
}

MfRuntime& mf_runtime() {
  static MfRuntime rt(mf_system_platform());
  return rt;
}

bool mf_probe_once() { return mf_runtime().probe_once(); }

MfEncoder::~MfEncoder() {
  if (!transform) return;
  transform->process_message(MfMessage::Flush);
  transform->process_message(MfMessage::EndOfStream);
  if (streaming) transform->process_message(MfMessage::EndStreaming);
  transform.reset();
}

Result<HardwareEncoderEntry> mf_hardware_encoders(MfRuntime& rt) {
  auto list = rt.platform().enum_hardware_h264();
  if (!list) return list.error();
  if (list->empty()) return make_error("no hardware H.264 encoder registered");
  std::shared_ptr<MfActivate> first = std::move(list->front());
  list->clear();
  if (!first) return make_error("enumerator returned a null activate");
  HardwareEncoderEntry entry;
  entry.name = first->friendly_name().value_or("unnamed MFT");
  auto transform = first->activate();
  if (!transform) return transform.error();
  if (!*transform) return make_error("activating the encoder returned nothing");
  entry.transform = std::move(*transform);
  return entry;
}

Result<std::unique_ptr<MfEncoder>> mf_create_encoder(MfRuntime& rt, uint64_t width, uint64_t height,
                                                     uint32_t bitrate, uint32_t fps) {
  if (auto r = rt.ensure_mta(); !r) return r.error();
  if ((width & ~uint64_t{1}) == 0 || height < 2 || width > UINT32_MAX || height > UINT32_MAX)
    return make_error("bad size {}x{}", width, height);
  const uint32_t w = uint32_t(width & ~uint64_t{1}), h = uint32_t(height & ~uint64_t{1});
  auto hw = mf_hardware_encoders(rt);
  if (!hw) return hw.error();
  auto enc = std::make_unique<MfEncoder>(rt);
  enc->name = hw->name;
  MfTransform& t = *hw->transform;
  bool async = false;
  if (auto flag = t.async_flag(); flag && *flag == 1) {
    if (MfStatus s = t.set_async_unlock(); mf_failed(s)) return make_error("{}", mf_status_text(s));
    async = true;
  }
  const uint32_t mean = std::max<uint32_t>(bitrate, 100'000), rate = std::max<uint32_t>(fps, 1);
  MfMediaType out;
  out.subtype = "H264";
  out.avg_bitrate = mean;
  out.interlace = 2;
  out.width = w, out.height = h;
  out.fps_num = rate, out.fps_den = 1;
  out.par_num = 1, out.par_den = 1;
  out.profile = 100;
  if (MfStatus s = t.set_output_type(out); mf_failed(s)) return make_error("{}", mf_status_text(s));
  MfMediaType in;
  in.subtype = "NV12";
  in.interlace = 2;
  in.width = w, in.height = h;
  in.fps_num = rate, in.fps_den = 1;
  in.par_num = 1, in.par_den = 1;
  in.default_stride = w;
  if (MfStatus s = t.set_input_type(in); mf_failed(s)) return make_error("{}", mf_status_text(s));

  if (MfCodecApi* api = t.codec_api()) {
    if (MfStatus s = api->set_low_latency(true); mf_failed(s))
      LOG_WARN(kMediaFoundationLog,
               "{}: low-latency mode refused ({}) — this MFT may buffer several frames before emitting, which reads as "
               "lag",
               enc->name, mf_status_text(s));
    if (MfStatus s = api->set_rate_control_mode(0); mf_failed(s))
      LOG_WARN(kMediaFoundationLog, "{}: CBR rate control refused ({})", enc->name, mf_status_text(s));
    if (MfStatus s = api->set_mean_bitrate(mean); mf_failed(s))
      LOG_WARN(kMediaFoundationLog, "{}: mean bitrate refused ({})", enc->name, mf_status_text(s));
    if (MfStatus s = api->set_b_picture_count(0); mf_failed(s))
      LOG_DEBUG(kMediaFoundationLog, "{}: B-picture count not settable ({})", enc->name, mf_status_text(s));
  } else {
    LOG_WARN(kMediaFoundationLog, "{}: no ICodecAPI ({}) — bitrate is fixed at create", enc->name,
             mf_status_text(kMfNoInterface));
  }
  MfStreamInfo input;
  if (MfStatus s = t.input_stream_info(input); mf_failed(s)) return make_error("{}", mf_status_text(s));
  enc->input_buffer_size = input.size;
  enc->input_alignment = input.alignment;
  if (async) {
    enc->events = t.event_generator();
    if (!enc->events) return make_error("{}: no event generator on an asynchronous MFT", enc->name);
  }
  enc->nv12.reserve(size_t(w) * h * 3 / 2);
  enc->width = w, enc->height = h, enc->fps = rate;
  enc->transform = std::move(hw->transform);
  for (MfMessage m : {MfMessage::Flush, MfMessage::BeginStreaming, MfMessage::StartOfStream}) {
    if (MfStatus s = enc->transform->process_message(m); mf_failed(s)) return make_error("{}", mf_status_text(s));
    if (m == MfMessage::BeginStreaming) enc->streaming = true;
  }
  return enc;
}

Result<std::vector<uint8_t>> mf_encode_frame(MfEncoder& enc, std::span<const uint8_t> y, std::span<const uint8_t> u,
                                             std::span<const uint8_t> v) {
  const size_t luma = size_t(enc.width) * enc.height, chroma = size_t(enc.width / 2) * (enc.height / 2);
  if (y.size() < luma || u.size() < chroma || v.size() < chroma)
    return make_error("short I420 planes for {}x{}", enc.width, enc.height);
  const size_t n = luma * 3 / 2;
  if (enc.nv12.size() != n) enc.nv12.assign(n, 0);
  std::copy_n(y.data(), luma, enc.nv12.data());
  uint8_t* uv = enc.nv12.data() + luma;
  for (size_t i = 0; i < chroma; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
  if (n > UINT32_MAX) return make_error("input buffer {} exceeds what MF can address", n);
  std::optional<uint32_t> align;
  if (enc.input_alignment >= 2) align = enc.input_alignment - 1;
  auto buffer = enc.runtime.platform().create_buffer(std::max<size_t>(enc.input_buffer_size, n), align);
  if (!buffer) return buffer.error();
  MfBuffer& buf = **buffer;
  uint8_t* p = buf.lock();
  if (!p || buf.max_length() < n) {
    buf.unlock();
    return make_error("{}: MF locked {} bytes for a {}-byte frame", enc.name, buf.max_length(), n);
  }
  std::copy_n(enc.nv12.data(), n, p);
  buf.unlock();
  buf.current_length = n;
  MfSample sample;
  sample.buffers.push_back(std::move(*buffer));
  const uint64_t duration = 10'000'000 / enc.fps;
  sample.time = int64_t(std::min<uint64_t>(enc.next_sample_time, INT64_MAX));
  sample.duration = int64_t(duration);
  enc.next_sample_time = std::min<uint64_t>(enc.next_sample_time + duration, INT64_MAX);

  std::vector<uint8_t> out;
  int renegotiations = 0;
  const auto deadline_span = enc.runtime.timings().frame_deadline;
  if (!enc.events) {
    if (MfStatus s = enc.transform->process_input(sample); mf_failed(s)) return make_error("{}", mf_status_text(s));
    enc.frames_fed += 1;
    const auto accepted = Clock::now();
    while (true) {
      auto d = mf_drain_output(enc, out, renegotiations);
      if (!d) return d.error();
      if (!d->more) break;
      if (Clock::now() - accepted > deadline_span)
        return make_error("{}: output loop ran past {}ms", enc.name, deadline_span.count());
    }
  } else {
    const auto deadline = Clock::now() + deadline_span;
    const uint64_t outputs_at_entry = enc.outputs;
    bool pending = true;
    while (true) {
      if (enc.input_requests > 0 && pending) {
        if (MfStatus s = enc.transform->process_input(sample); mf_failed(s)) return make_error("{}", mf_status_text(s));
        enc.input_requests -= 1;
        enc.frames_fed += 1;
        pending = false;
      }
      if (!pending && (outputs_at_entry == 0 || !out.empty())) break;
      if (Clock::now() >= deadline) {
        if (!pending) break;
        return make_error("{}: MFT did not ask for input within {}ms", enc.name, deadline_span.count());
      }
      MfEvent ev;
      MfStatus s = enc.events->get_event(ev);
      if (s == kMfNoEventsAvailable) {
        std::this_thread::sleep_for(enc.runtime.timings().empty_poll);
        continue;
      }
      if (mf_failed(s)) return make_error("{}: GetEvent: {}", enc.name, mf_status_text(s));
      if (mf_failed(ev.status)) return make_error("{}", mf_status_text(ev.status));
      if (ev.type == kMfEventHaveOutput) {
        auto d = mf_drain_output(enc, out, renegotiations);
        if (!d) return d.error();
      } else if (ev.type == kMfEventNeedInput) {
        if (enc.input_requests < UINT32_MAX) enc.input_requests += 1;
      }
    }
  }
  if (out.empty()) {
    enc.empty_streak += 1;
    if (enc.empty_streak > 59)
      return make_error("{}: {} consecutive frames produced no bitstream ({} fed, {} out)", enc.name, enc.empty_streak,
                        enc.frames_fed, enc.outputs);
  } else {
    enc.empty_streak = 0;
  }
  return out;
}

bool mf_force_keyframe(MfEncoder& enc) {
  MfCodecApi* api = enc.transform->codec_api();
  if (!api || mf_failed(api->set_force_keyframe(1))) {
    LOG_WARN(kMediaFoundationLog, "{}: refused a forced keyframe — a viewer that loses its decoder cannot recover",
             enc.name);
    return false;
  }
  return true;
}

bool mf_retune(MfEncoder& enc, uint32_t bitrate, uint32_t fps) {
  MfCodecApi* api = enc.transform->codec_api();
  if (!api || mf_failed(api->set_mean_bitrate(std::max<uint32_t>(bitrate, 100'000)))) return false;
  enc.fps = std::max<uint32_t>(fps, 1);
  return true;
}

}  // namespace kelvo::agent
