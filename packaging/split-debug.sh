#!/bin/sh
# split-debug.sh PROGRAM DBGSYM_ROOT: strips PROGRAM as Debian does and gives it
#  - its debug information in DBGSYM_ROOT/usr/lib/debug/.build-id/xx/yyyy.debug, named by its
#    build ID, for the -dbgsym package, and a debug link to that file;
#  - a MiniDebugInfo section (.gnu_debugdata): an xz-compressed symbol table of its functions,
#    so that a fatal report of the stripped program still names the functions of its stack
#    trace when the -dbgsym package is not installed (libbacktrace reads the section when it
#    finds neither DWARF nor a symbol table). Symbols that the dynamic symbol table already
#    holds are left out.
# The debug file is taken before the section is added: libbacktrace prefers the section to the
# DWARF of a file that has both.
set -eu
program=$1
root=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/split-debug.XXXXXX")
trap 'rm -rf "$work"' EXIT

id=$(readelf -nW "$program" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
if [ -z "$id" ]; then
  echo "$program has no build ID" >&2
  exit 1
fi
debug="$root/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
mkdir -p "$(dirname "$debug")"
objcopy --only-keep-debug --compress-debug-sections=none "$program" "$debug"
chmod 0644 "$debug"

nm -D --format=posix --defined-only "$program" | awk '{ print $1 }' | sort -u >"$work/dynamic"
nm --format=posix --defined-only "$program" |
  awk '$2 == "T" || $2 == "t" || $2 == "W" || $2 == "w" { print $1 }' | sort -u >"$work/functions"
comm -13 "$work/dynamic" "$work/functions" >"$work/keep"
# The copy keeps no build ID: libbacktrace would follow it back to the debug file.
objcopy --strip-all --remove-section .gdb_index --remove-section .comment \
  --remove-section .note.gnu.build-id --keep-symbols="$work/keep" "$debug" "$work/mini"
# libbacktrace checks CRC32 and CRC64 of an xz stream.
xz --format=xz --check=crc32 -9 --threads=1 "$work/mini"

strip --remove-section=.comment --remove-section=.note "$program"
objcopy --add-gnu-debuglink="$debug" --add-section .gnu_debugdata="$work/mini.xz" "$program"
