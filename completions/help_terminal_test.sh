#!/usr/bin/env bash
# The tools' help on a terminal: wrapped to its width, up to 100 columns. Each tool's --help
# runs in a pseudo-terminal (script(1)) of 60 and of 120 columns: no line is wider than 60, or
# than 100, and some line uses the width (longer than 50, or than 80).
#   help_terminal_test.sh KMVCAL ULVSH KMVSIM
set -uo pipefail
failures=0
for program in "$@"; do
  for case in "60 60 50" "120 100 80"; do
    read -r columns most least <<< "$case"
    help=$(script -qec "stty cols $columns rows 40; '$program' --help" /dev/null | tr -d '\r')
    longest=$(printf '%s\n' "$help" | awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }')
    if [ "$longest" -gt "$most" ] || [ "$longest" -le "$least" ]; then
      echo "FAIL: ${program##*/} --help on $columns columns: longest line $longest, expected $((least + 1)) to $most"
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "help on a terminal: wrapped to its width"
