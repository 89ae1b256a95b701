#pragma once
// The invitation's QR code as one line of SVG, drawn from a checked join URL.

#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::app {

// QR Code model 2 at error-correction level Q, the smallest version that
// holds the text, then the SVG: a white square of the whole view box (the
// symbol with a four-module quiet zone) and one path of 1x1 squares for the
// dark modules, row by row. Fails when the text does not fit version 40.
Result<std::string> build_qr_svg(std::string_view text);

}  // namespace kelvo::app
