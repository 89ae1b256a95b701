#pragma once
// A modal question with Yes and No. Main thread only.

#include <string>

namespace kelvo::platform {

enum class Answer { Yes, No };

// A warning-styled question without an owner window; returns when answered.
// Anything but Yes (the window closed, no display) is No.
Answer ask_yes_no_warning(const std::string& title, const std::string& text);

}  // namespace kelvo::platform
