#pragma once
// A fuzz target that carries out file operations (the files channel) must
// not reach the machine's files: the fuzzer writes any path it likes. The
// sandbox puts the process in a mount namespace of its own where every
// mount is read-only except a fresh memory-backed scratch folder (also
// HOME and the temporary folders) and the folders libFuzzer writes to
// (its corpus folders and the artifact prefix's folder, taken from argv).

#include <filesystem>

namespace kelvo::fuzz {

// Call once from LLVMFuzzerInitialize. Aborts when the sandbox cannot be
// made: running without it is never an option. Returns the scratch folder.
std::filesystem::path enter_file_sandbox(int argc, char** argv);

}  // namespace kelvo::fuzz
