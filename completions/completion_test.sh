#!/usr/bin/env bash
# The tools' bash completion, loaded in a bash of its own: it registers itself for each tool,
# completes commands at every level, options and their values, and completes every option that
# each command's --help shows.
#   completion_test.sh COMPLETION_FILE KMVCAL ULVSH KMVSIM
set -uo pipefail
completion=$1
declare -A program=([kmvcal]=$2 [ulvsh]=$3 [kmvsim]=$4)
failures=0
# shellcheck source=quimbrel-tools.bash
. "$completion"

# completes WORD... : what the completion offers for the command line WORD... (the last word
# the one under the cursor), sorted, on one line.
completes() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _quimbrel_tools
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local want=$1
  shift
  local got
  got=$(completes "$@")
  if [ "$got" != "$want" ]; then
    echo "FAIL: $* completes to '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

for tool in kmvcal ulvsh kmvsim; do
  complete -p "$tool" | grep -q -- "-F _quimbrel_tools $tool\$" ||
    { echo "FAIL: no completion registered for $tool"; failures=$((failures + 1)); }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run-a" "$work/run-b"
touch "$work/points.csv" "$work/rate.json"

expect "records reference restore" kmvcal re
expect "record" ulvsh rec
expect "import init" kmvcal records i
expect "interval" kmvcal --root "$work" device in
expect "list" kmvcal reference l
expect "--updown" kmvcal sweep --up
expect "--root" kmvcal sweep --ro        # the tool's own options after a command
expect "--duration" ulvsh record X --du
expect "--noise --noise-tau-ms" kmvsim --noi
expect "guarded simple" kmvcal fit --decision-rule ""
expect "$work/run-a $work/run-b" kmvcal sweep --out "$work/run"
expect "$work/rate.json $work/run-a $work/run-b" kmvcal sweep --reference-file "$work/r"
expect "$work/run-a $work/run-b" ulvsh --root "$work/r"
expect "$work/points.csv" kmvcal fit "$work/po"
expect "" ulvsh watch --rate ""       # a number: nothing to offer
expect "" ulvsh get KMVSH_AI      # no command below get

# Every option each command's help shows completes after the command.
help_options() {
  "${program[$1]}" ${2:+$2} --help | sed -nE 's/^  (-[a-z], )?(--[a-z][a-z0-9-]*).*/\2/p'
}
for path in "kmvcal:" kmvcal:sweep kmvcal:fit kmvcal:history kmvcal:records "kmvcal:records export" \
  kmvcal:restore "ulvsh:" ulvsh:list ulvsh:get ulvsh:set ulvsh:watch ulvsh:record ulvsh:status "kmvsim:"; do
  tool=${path%%:*}
  command=${path#*:}
  # shellcheck disable=SC2086 # the command's words
  offered=" $(completes "$tool" $command --) "
  shown=$(help_options "$tool" "$command")
  [ -n "$shown" ] || { echo "FAIL: no options read from $tool $command --help"; failures=$((failures + 1)); }
  for option in $shown; do
    if [[ $offered != *" $option "* ]]; then
      echo "FAIL: $tool $command --help shows $option, which does not complete"
      failures=$((failures + 1))
    fi
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "bash completion: every check passed"
