#include "agent/capture/openh264.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "common/env.h"

namespace kelvo::agent {

int slice_threads_for(int32_t width, int32_t height) {
  const int64_t pixels = int64_t(width) * height;
  // Thresholds between the common sizes, so 1600x900 counts as 1080p and
  // 3440x1440 as 4K.
  const int wanted = pixels > 2560 * 1600 ? 4 : pixels > 1280 * 720 ? 2 : 1;
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(wanted, cores);
}

std::optional<SliceLayout> bench_slice_layout() {
  const auto value = env_var("KELVO_BENCH_ENCODER_SLICES");
  if (!value) return std::nullopt;
  if (*value == "single") return SliceLayout::Single;
  if (*value == "auto") return SliceLayout::Automatic;
  if (*value == "per-thread") return SliceLayout::PerThread;
  return std::nullopt;
}

Result<std::unique_ptr<OpenH264Encoder>> OpenH264Encoder::create(OpenH264Config config) {
  if (auto bench = bench_slice_layout()) config.slices = *bench;
  ISVCEncoder* enc = nullptr;
  int rc = WelsCreateSVCEncoder(&enc);
  if (rc != 0 || !enc) return make_error("OpenH264 encoder could not be created (code {})", rc);
  return std::unique_ptr<OpenH264Encoder>(new OpenH264Encoder(enc, config));
}

OpenH264Encoder::~OpenH264Encoder() {
  if (initialised_) enc_->Uninitialize();
  WelsDestroySVCEncoder(enc_);
}

Result<void> OpenH264Encoder::initialise(int32_t width, int32_t height) {
  int32_t longer = std::max(width, height), shorter = std::min(width, height);
  if (longer > 3840 || shorter > 2160)
    return make_error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  if (initialised_) {
    enc_->Uninitialize();
    initialised_ = false;
  }
  SEncParamExt p;
  enc_->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  if (config_.bitrate > uint32_t(INT_MAX)) return make_error("OpenH264: bitrate {} does not fit", config_.bitrate);
  p.iTargetBitrate = int(config_.bitrate);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = config_.max_fps;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.iMultipleThreadIdc = 0;
  // Slices let the library's threads share a picture; they still make one
  // access unit. The single slice keeps the library's defaults.
  SSliceArgument& slicing = p.sSpatialLayers[0].sSliceArgument;
  switch (config_.slices) {
    case SliceLayout::Single:
      break;
    case SliceLayout::Automatic:
      slicing.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      slicing.uiSliceNum = 0;
      break;
    case SliceLayout::PerThread: {
      const int threads = slice_threads_for(width, height);
      p.iMultipleThreadIdc = threads;
      slicing.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
      slicing.uiSliceNum = unsigned(threads);
      break;
    }
  }
  p.bEnableDenoise = false;
  // The capture converts with BT.601 studio-range arithmetic; said in the
  // stream, a decoder does not guess (BT.709 for HD) and shift every
  // saturated colour.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.bVideoSignalTypePresent = true;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_SMPTE170M;
  layer.uiTransferCharacteristics = TRC_SMPTE170M;
  layer.uiColorMatrix = CM_SMPTE170M;
  // Quiet from the start: the library's parameter warnings would otherwise
  // reach standard error on every initialisation.
  int quiet = 0;
  enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  if (int rc = enc_->InitializeExt(&p); rc != 0) return make_error("OpenH264 InitializeExt failed (code {})", rc);
  int trace = 0;
  if (int rc = enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
    enc_->Uninitialize();
    return make_error("OpenH264 trace level option failed (code {})", rc);
  }
  int format = videoFormatI420;
  if (int rc = enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    enc_->Uninitialize();
    return make_error("OpenH264 data format option failed (code {})", rc);
  }
  initialised_ = true;
  init_width_ = width;
  init_height_ = height;
  return success();
}

Result<std::vector<uint8_t>> OpenH264Encoder::encode(std::span<const uint8_t> y, std::span<const uint8_t> u,
                                                     std::span<const uint8_t> v, uint64_t width, uint64_t height) {
  if (width > uint64_t(INT_MAX) || height > uint64_t(INT_MAX))
    return make_error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  if (y.size() != width * height || u.size() != (width / 2) * (height / 2) || v.size() != u.size())
    return make_error("I420 planes of {}, {} and {} bytes do not make a {}x{} picture", y.size(), u.size(), v.size(),
                      width, height);
  int32_t w = int32_t(width), h = int32_t(height);
  if (!initialised_ || init_width_ != w || init_height_ != h) {
    if (auto r = initialise(w, h); !r) return r.error();
  }
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = const_cast<uint8_t*>(y.data());
  pic.pData[1] = const_cast<uint8_t*>(u.data());
  pic.pData[2] = const_cast<uint8_t*>(v.data());
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.uiTimeStamp = 0;
  SFrameBSInfo info{};
  if (int rc = enc_->EncodeFrame(&pic, &info); rc != 0) return make_error("OpenH264 EncodeFrame failed (code {})", rc);
  std::vector<uint8_t> out;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t at = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      size_t len = size_t(layer.pNalLengthInByte[n]);
      out.insert(out.end(), layer.pBsBuf + at, layer.pBsBuf + at + len);
      at += len;
    }
  }
  return out;
}

Result<void> OpenH264Encoder::retune(uint32_t bitrate, float max_fps) {
  if (bitrate > uint32_t(INT_MAX)) return make_error("OpenH264: bitrate {} does not fit", bitrate);
  if (initialised_) {
    SBitrateInfo info{SPATIAL_LAYER_ALL, int(bitrate)};
    if (int rc = enc_->SetOption(ENCODER_OPTION_BITRATE, &info); rc != 0)
      return make_error("OpenH264 bitrate option failed (code {})", rc);
    float fps = max_fps;
    if (int rc = enc_->SetOption(ENCODER_OPTION_FRAME_RATE, &fps); rc != 0)
      return make_error("OpenH264 frame rate option failed (code {})", rc);
  }
  config_.bitrate = bitrate;
  config_.max_fps = max_fps;
  return success();
}

bool OpenH264Encoder::force_intra_frame() { return enc_->ForceIntraFrame(true) == 0; }

Result<std::unique_ptr<OpenH264Decoder>> OpenH264Decoder::create() {
  ISVCDecoder* dec = nullptr;
  if (WelsCreateDecoder(&dec) != 0 || !dec) return make_error("OpenH264 decoder could not be created");
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  if (long rc = dec->Initialize(&param); rc != 0) {
    WelsDestroyDecoder(dec);
    return make_error("OpenH264 decoder initialisation failed (code {})", rc);
  }
  return std::unique_ptr<OpenH264Decoder>(new OpenH264Decoder(dec));
}

OpenH264Decoder::~OpenH264Decoder() {
  dec_->Uninitialize();
  WelsDestroyDecoder(dec_);
}

Result<std::optional<DecodedPicture>> OpenH264Decoder::decode(std::span<const uint8_t> au) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  DECODING_STATE st = dec_->DecodeFrameNoDelay(au.data(), int(au.size()), planes, &info);
  if (st != dsErrorFree) return make_error("OpenH264 decoder state {:#x}", int(st));
  if (info.iBufferStatus != 1) return std::optional<DecodedPicture>{};
  DecodedPicture pic;
  pic.width = info.UsrData.sSystemBuffer.iWidth;
  pic.height = info.UsrData.sSystemBuffer.iHeight;
  int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
  for (int r = 0; r < pic.height; ++r) pic.y.insert(pic.y.end(), planes[0] + r * ys, planes[0] + r * ys + pic.width);
  for (int r = 0; r < pic.height / 2; ++r) {
    pic.u.insert(pic.u.end(), planes[1] + r * cs, planes[1] + r * cs + pic.width / 2);
    pic.v.insert(pic.v.end(), planes[2] + r * cs, planes[2] + r * cs + pic.width / 2);
  }
  return std::optional<DecodedPicture>(std::move(pic));
}

}  // namespace kelvo::agent
