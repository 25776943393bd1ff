#!/usr/bin/env bash
# The scripts of scripts/ answer -h and --help with their header comment and status 0, and do
# nothing else: run in an empty folder, they write no file there. A script that has no answer to
# --help in its first lines is named and not run (it would do its work).
#   scripts_help_test.sh SCRIPTS_FOLDER
set -uo pipefail
scripts=$(cd "$1" && pwd)
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for script in "$scripts"/*; do
  [ -f "$script" ] && [ -x "$script" ] || continue
  name=${script##*/}
  if ! head -n 60 "$script" | grep -q -e 'answer_help' -e '"--help"'; then
    echo "not run: $name has no answer to --help"
    continue
  fi
  # The header's first line, as the script's help shows it.
  first=$(sed -n '2{s/^# \{0,1\}//;s/^"""//;p}' "$script")
  for flag in --help -h; do
    out=$(cd "$work" && PATH=/usr/bin:/bin "$script" "$flag" 2>&1)
    status=$?
    if [ "$status" -ne 0 ]; then
      echo "FAIL: $name $flag ended with status $status"
      failures=$((failures + 1))
    elif [ "$(printf '%s\n' "$out" | head -n 1)" != "$first" ]; then
      echo "FAIL: $name $flag printed '$(printf '%s\n' "$out" | head -n 1)', not '$first'"
      failures=$((failures + 1))
    fi
  done
done
if [ -n "$(ls -A "$work")" ]; then
  echo "FAIL: --help wrote files: $(ls -A "$work")"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "scripts: every one answers --help"
