#!/usr/bin/env bash
# The agent's folders keep to their stack, and the check itself catches a
# single upward include, an unlisted folder and an include of one.
set -euo pipefail
root=${1:?usage: layers_test.sh ROOT}
check=$(dirname "$0")/check_layers.sh

bash "$check" "$root"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
make_tree() {
  rm -rf "$scratch/agent"
  mkdir -p "$scratch/agent/low" "$scratch/agent/high"
  printf 'low   the bottom\nhigh  the top\n' >"$scratch/agent/layers.txt"
  printf '#include "agent/low/a.h"\n' >"$scratch/agent/high/b.cpp"
  printf '#pragma once\n' >"$scratch/agent/low/a.h"
}
expect_failure() {
  local what=$1
  if out=$(bash "$check" "$scratch" 2>&1); then
    echo "the check passed a tree with $what"
    exit 1
  fi
  echo "caught $what: $out"
}

make_tree
bash "$check" "$scratch" >/dev/null

make_tree
printf '#include <vector>\n#include "agent/high/b.h"\n' >"$scratch/agent/low/a.cpp"
expect_failure "one upward include"

make_tree
mkdir "$scratch/agent/stray"
printf '#pragma once\n' >"$scratch/agent/stray/c.h"
expect_failure "a folder the list does not name"

make_tree
printf '#include "agent/stray/c.h"\n' >>"$scratch/agent/high/b.cpp"
expect_failure "an include of an unlisted folder"
