#include "h264_source.h"

#include <cstring>

namespace kelvo::rtc::test {

H264Source::H264Source(int width, int height, int fps) : width_(width), height_(height), fps_(fps) {
  i420_.resize(static_cast<size_t>(width * height * 3 / 2));
  if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return;
  SEncParamExt p;
  enc_->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTargetBitrate = 800000;
  p.iRCMode = RC_BITRATE_MODE;
  p.uiIntraPeriod = static_cast<unsigned>(fps);  // a key frame every second
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = width;
  p.sSpatialLayers[0].iVideoHeight = height;
  p.sSpatialLayers[0].fFrameRate = static_cast<float>(fps);
  p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  p.sSpatialLayers[0].uiLevelIdc = LEVEL_3_1;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  ok_ = enc_->InitializeExt(&p) == 0;
}

H264Source::~H264Source() {
  if (!enc_) return;
  enc_->Uninitialize();
  WelsDestroySVCEncoder(enc_);
}

void H264Source::force_key_frame() {
  if (ok_) enc_->ForceIntraFrame(true);
}

std::vector<uint8_t> H264Source::next() {
  if (!ok_) return {};
  // A diagonal gradient that slides by a few pixels per frame.
  uint8_t* y = i420_.data();
  for (int r = 0; r < height_; ++r)
    for (int c = 0; c < width_; ++c) y[r * width_ + c] = static_cast<uint8_t>(r + c + 4 * frame_);
  std::memset(y + width_ * height_, 128, static_cast<size_t>(width_ * height_ / 2));

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = width_;
  pic.iPicHeight = height_;
  pic.iStride[0] = width_;
  pic.iStride[1] = pic.iStride[2] = width_ / 2;
  pic.pData[0] = y;
  pic.pData[1] = y + width_ * height_;
  pic.pData[2] = pic.pData[1] + width_ * height_ / 4;
  pic.uiTimeStamp = static_cast<long long>(frame_) * 1000 / fps_;
  ++frame_;

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return {};
  std::vector<uint8_t> au;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return au;
}

}  // namespace kelvo::rtc::test
