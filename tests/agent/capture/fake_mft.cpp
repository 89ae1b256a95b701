#include "tests/agent/capture/fake_mft.h"

#include "agent/capture/nal.h"

namespace kelvo::test_support {

using namespace agent;

MfStatus FakeMft::set_output_type(const MfMediaType& t) {
  rec_->output_type = t;
  ++rec_->output_types_set;
  return kMfOk;
}

MfStatus FakeMft::set_input_type(const MfMediaType& t) {
  if (uint64_t(t.width) * t.height > opt_.max_pixels) return kMfFail;
  rec_->input_type = t;
  auto enc = OpenH264Encoder::create(OpenH264Config{rec_->output_type.avg_bitrate, float(t.fps_num)});
  if (!enc) return kMfFail;
  enc_ = std::move(*enc);
  return kMfOk;
}

MfStatus FakeMft::process_message(MfMessage m) {
  rec_->messages.push_back(m);
  if (m == MfMessage::StartOfStream && opt_.async && !opt_.never_ask_input) events_.push_back(kMfEventNeedInput);
  return kMfOk;
}

MfStatus FakeMft::process_input(const MfSample& sample) {
  rec_->sample_times.push_back(sample.time);
  rec_->sample_durations.push_back(sample.duration);
  changes_left_ = opt_.stream_changes_per_frame;
  const MfBuffer& b = *sample.buffers.at(0);
  const uint32_t w = rec_->input_type.width, h = rec_->input_type.height;
  const uint8_t* p = const_cast<MfBuffer&>(b).lock();
  std::vector<uint8_t> y(p, p + size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = p[size_t(w) * h + 2 * i];
    v[i] = p[size_t(w) * h + 2 * i + 1];
  }
  if (force_next_) {
    enc_->force_intra_frame();
    force_next_ = false;
  }
  auto au = enc_->encode(y, u, v, w, h);
  if (!au) return kMfFail;
  if (opt_.strip_sps) {
    // Keep only slices: drop parameter-set NAL units (types 7 and 8).
    std::vector<uint8_t> kept;
    size_t i = 0;
    while (i + 3 < au->size()) {
      size_t start = i;
      i += 4;
      while (i + 3 < au->size() && !((*au)[i] == 0 && (*au)[i + 1] == 0 && (*au)[i + 2] == 0 && (*au)[i + 3] == 1)) ++i;
      if (i + 3 >= au->size()) i = au->size();
      uint8_t type = (*au)[start + 4] & 0x1f;
      if (type != 7 && type != 8) kept.insert(kept.end(), au->begin() + long(start), au->begin() + long(i));
    }
    *au = std::move(kept);
  }
  if (!opt_.no_output && !au->empty()) {
    ready_.push_back(std::move(*au));
    if (opt_.async) events_.push_back(kMfEventHaveOutput);
  }
  if (opt_.async && !opt_.never_ask_input) events_.push_back(kMfEventNeedInput);
  return kMfOk;
}

MfStatus FakeMft::process_output(std::shared_ptr<MfSample>& sample) {
  if (changes_left_ > 0) {
    --changes_left_;
    return kMfStreamChange;
  }
  if (ready_.empty()) return kMfNeedMoreInput;
  std::vector<uint8_t> au = std::move(ready_.front());
  ready_.pop_front();
  if (!sample) {
    sample = std::make_shared<MfSample>();
    sample->buffers.push_back(std::make_shared<MfBuffer>(au.size()));
  }
  MfBuffer& b = *sample->buffers.at(0);
  if (b.max_length() < au.size()) return kMfFail;
  std::copy(au.begin(), au.end(), b.lock());
  b.current_length = au.size();
  return kMfOk;
}

}  // namespace kelvo::test_support
