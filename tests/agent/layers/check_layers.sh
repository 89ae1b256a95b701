#!/usr/bin/env bash
# Fails when a file in agent/<folder>/ includes a header of an agent folder
# that sits higher in agent/layers.txt, or of one the list does not name, and
# when an agent folder is missing from the list.
set -euo pipefail
root=${1:?usage: check_layers.sh ROOT}
cd "$root"
declare -A rank
n=0
while read -r folder _; do
  [[ -z "$folder" || "$folder" == \#* ]] && continue
  rank[$folder]=$n
  n=$((n + 1))
done <agent/layers.txt

bad=0
for dir in agent/*/; do
  folder=$(basename "$dir")
  if [[ -z "${rank[$folder]+set}" ]]; then
    echo "agent/$folder is not in agent/layers.txt"
    bad=1
    continue
  fi
  while IFS=: read -r file line target; do
    if [[ -z "${rank[$target]+set}" ]]; then
      echo "$file:$line includes agent/$target/, which agent/layers.txt does not list"
      bad=1
    elif ((rank[$target] > rank[$folder])); then
      echo "$file:$line includes agent/$target/, which sits above agent/$folder/"
      bad=1
    fi
  done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"agent/[A-Za-z0-9_]+/' "$dir" \
             --include='*.h' --include='*.cpp' --include='*.h.in' |
           sed -E 's#^([^:]+):([0-9]+):.*"agent/([A-Za-z0-9_]+)/$#\1:\2:\3#')
done
exit $bad
