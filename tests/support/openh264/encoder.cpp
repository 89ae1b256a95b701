#include "tests/support/openh264/encoder.h"

#include <cstring>

namespace kelvo::test {

H264Encoder::H264Encoder(const H264EncoderSettings& s) : settings_(s) {
  if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return;
  SEncParamExt p;
  enc_->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = s.width;
  p.iPicHeight = s.height;
  p.fMaxFrameRate = static_cast<float>(s.fps);
  p.iTargetBitrate = s.bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.uiIntraPeriod = s.intra_period;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  if (s.cabac) p.iEntropyCodingModeFlag = 1;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = s.width;
  p.sSpatialLayers[0].iVideoHeight = s.height;
  p.sSpatialLayers[0].fFrameRate = static_cast<float>(s.fps);
  p.sSpatialLayers[0].iSpatialBitrate = s.bitrate;
  p.sSpatialLayers[0].uiProfileIdc = s.profile;
  p.sSpatialLayers[0].uiLevelIdc = s.level;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  int quiet = 0;
  enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  ok_ = enc_->InitializeExt(&p) == 0;
}

H264Encoder::~H264Encoder() {
  if (!enc_) return;
  enc_->Uninitialize();
  WelsDestroySVCEncoder(enc_);
}

void H264Encoder::force_key_frame() {
  if (ok_) enc_->ForceIntraFrame(true);
}

H264Encoder::Output H264Encoder::encode(const uint8_t* i420, uint64_t index) {
  Output out;
  if (!ok_) return out;
  const int w = settings_.width, h = settings_.height;
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = const_cast<uint8_t*>(i420);
  pic.pData[1] = pic.pData[0] + w * h;
  pic.pData[2] = pic.pData[1] + w * h / 4;
  pic.uiTimeStamp = static_cast<long long>(index) * 1000 / settings_.fps;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return out;
  out.keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    out.access_unit.insert(out.access_unit.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return out;
}

}  // namespace kelvo::test
