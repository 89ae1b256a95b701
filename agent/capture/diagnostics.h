#pragma once
// The encoder diagnostics: the `selftest` and `mfprobe` commands, and the
// once-per-process note that the encoder, not the network, caps the picture.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agent/capture/encoder.h"
#include "common/result.h"

namespace kelvo::agent {

// Receives each output line (without its line break).
using LineSink = std::function<void(const std::string&)>;

// `selftest`: five generated 1280x720 pictures through choose_encoder's
// encoder, one line per frame on standard output. The error's message
// begins "encoder" (building failed) or "encode" (a frame failed).
Result<void> run_selftest();
Result<void> run_selftest_with(const EncoderEnv& env, const LineSink& out);

// `mfprobe`: the hardware encoder at the given size or at 1920x1080,
// 2560x1440 and 3840x2160; returns the process's exit status (2 absent,
// 0 at least one size passed, 3 none did).
int mf_probe_command(std::optional<std::pair<uint32_t, uint32_t>> size);
int mf_probe_run(MfRuntime& rt, std::optional<std::pair<uint32_t, uint32_t>> size, const LineSink& out);

// Logs, once per process, that the encoder's pixel cap is below the tier
// (0 "720p" .. 3 "native") the link would allow.
void warn_encoder_tier_cap_once(uint64_t encoder_pixel_cap, uint64_t tier_index);

}  // namespace kelvo::agent
