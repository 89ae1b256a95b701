#include "app/quick_support/qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace kelvo::app {

Result<std::string> build_qr_svg(std::string_view text) {
  // The library reads a C string: a text with a NUL inside cannot be encoded whole.
  if (text.find('\0') != std::string_view::npos) return Error("the text holds a NUL byte");
  const std::string data(text);
  // Version 0 lets the library pick the smallest; the byte-mode hint keeps
  // letters as bytes while digits and upper-case runs still get their own
  // shorter segments.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1),
                                                   QRcode_free);
  if (!code) return make_error("couldn't encode the QR code: {}", std::strerror(errno));
  const int width = code->width;
  const int n = width + 8;
  std::string modules;
  modules.reserve(static_cast<std::size_t>(width) * width * 6);
  for (int row = 0; row < width; ++row) {
    for (int col = 0; col < width; ++col) {
      if (code->data[row * width + col] & 1) fmt::format_to(std::back_inserter(modules), "M{} {}h1v1h-1z", col + 4, row + 4);
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" role=\"img\" "
      "aria-label=\"MAYDAY support invite QR code\" shape-rendering=\"crispEdges\">"
      "<path fill=\"#fff\" d=\"M0 0h{0}v{0}H0z\"/><path fill=\"#111\" d=\"{1}\"/></svg>",
      n, modules);
}

}  // namespace kelvo::app
