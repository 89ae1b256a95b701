# Sourced by scripts/fuzz and scripts/harden: configures the fuzz build
# folder both share (its compile lines name it, so ccache answers either).
# -O1 with line tables only: a third less compile time than -O2 with full
# debug information, and still a file and line in every report. Unity
# batches as in scripts/build.
fuzz_configure() {
  local dir=$1 flags="-O1 -gline-tables-only -DNDEBUG"
  if [[ ! -f "$dir/build.ninja" ]]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
      -DKELVO_FUZZ=ON -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=OFF -DKELVO_UNITY=ON >/dev/null
  fi
}
