#pragma once
// Errors of the file-transfer code. A system error reads "{text} (os error
// {n})", the form viewers and stored messages already use.

#include <cerrno>
#include <string>

#include "common/file_io.h"
#include "common/result.h"

namespace kelvo::agent {

inline Error os_error(int errnum) { return make_error("{} (os error {})", os_error_text(errnum), errnum); }

// The current errno as an error.
inline Error last_os_error() { return os_error(errno); }

}  // namespace kelvo::agent
