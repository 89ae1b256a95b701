#pragma once
// The page and icons compiled into the program (generated from this folder).

#include <string_view>

namespace kelvo::app::page {

// The UTF-8 HTML document of the main window, byte for byte.
std::string_view embedded_page();

// Raw 8-bit RGBA pixels, rows top to bottom: 32 x 32 (tray) and 64 x 64 (windows).
std::string_view icon_32_rgba();
std::string_view icon_64_rgba();

}  // namespace kelvo::app::page
