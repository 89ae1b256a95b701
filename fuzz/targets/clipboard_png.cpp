// A clipboard image as the viewer or another program hands it over: any PNG,
// decoded to RGBA under a size limit small enough that big pictures take the
// "oversized" path. A picture that decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/clipboard.h"

using namespace kelvo::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> png(data, data + size);
  auto image = decode_png_rgba(png, 16u << 20);
  if (image && !image->rgba.empty()) {
    if (image->rgba.size() != uint64_t{image->width} * image->height * 4) abort();
    if (!encode_png_rgba(image->rgba.data(), image->width, image->height)) abort();
  }
  return 0;
}
