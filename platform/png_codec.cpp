// PNG through libpng's simplified interface, which reports errors as
// values (no longjmp across our frames).

#include <png.h>

#include <cstring>

#include "platform/clipboard.h"

namespace kelvo::platform {

Result<std::vector<uint8_t>> encode_png_rgba(const uint8_t* rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return make_error("png: empty picture");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // First pass sizes the file, second writes it.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba, 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return make_error("png encode: {}", why);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba, 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return make_error("png encode: {}", why);
  }
  out.resize(size);
  return out;
}

Result<ClipboardImage> decode_png_rgba(const std::vector<uint8_t>& png, uint64_t max_rgba_bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return make_error("png decode: {}", why);
  }
  ClipboardImage out;
  out.width = image.width;
  out.height = image.height;
  const uint64_t bytes = uint64_t{image.width} * image.height * 4;
  if (bytes > max_rgba_bytes) {
    png_image_free(&image);
    out.oversized = true;
    return out;
  }
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(bytes);
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return make_error("png decode: {}", why);
  }
  return out;
}

}  // namespace kelvo::platform
