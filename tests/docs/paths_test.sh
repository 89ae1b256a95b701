#!/usr/bin/env bash
# Every repository path that the README and docs/ name in backticks exists,
# so the guides never send a reader to a file that has moved.
set -euo pipefail
# BUILD is the build folder of this run: a guide's build/… path names what
# scripts/build makes there (build/ by default, BUILD_DIR elsewhere), so it is
# looked up in whichever folder this run built.
root=${1:?usage: paths_test.sh ROOT BUILD}
build=${2:?usage: paths_test.sh ROOT BUILD}
cd "$root"
missing=0
checked=0
for doc in README.md docs/*.md; do
  # Backticked words with a slash and nothing a path here would not hold;
  # absolute, home, variable and placeholder forms are not repository paths.
  while read -r path; do
    # build/ itself is made by scripts/build, not kept in the repository.
    [[ "$path" == build ]] && continue
    where=$path
    [[ "$path" == build/* ]] && where=$build/${path#build/}
    checked=$((checked + 1))
    if [[ ! -e "$where" ]]; then
      echo "$doc names $path, which does not exist"
      missing=1
    fi
  done < <(grep -o '`[^` ]*`' "$doc" | tr -d '`' | grep '/' | grep -Ev '^[/~$.]|[<>{}*:]|^https?' | sed 's#/$##' | sort -u)
done
echo "checked $checked paths"
exit $missing
