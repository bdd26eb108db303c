#!/usr/bin/env bash
# Breaks the agreement between the command table and capabilities/commands.json in a copy of the
# tree and checks that the table's source no longer compiles, with a message that says which
# side lacks what. usage: command_table_fails.sh CASE SOURCE_DIR CMAKE
set -uo pipefail
case_name=$1 src=$2 cmake=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/korva-command-table.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
tar -C "$src" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
json=$work/src/capabilities/commands.json

case $case_name in
  row_without_json)
    sed -i '/"korva_app_ready",/d' "$json"
    want='a row of the command table has no name in capabilities/commands.json' ;;
  json_without_row)
    sed -i 's/"korva_app_ready",/"korva_app_ready",\n    "korva_foo",/' "$json"
    want='capabilities/commands.json names a command without a row' ;;
  dispatched_admitted_only)
    sed -i '/"wemi_set_options"/d; s/"wemi_private_window",/"wemi_private_window"/' "$json"
    want='wemi_devtools, wemi_private_window and wemi_set_options must stay in capabilities/commands.json' ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

if ! out=$("$cmake" -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release 2>&1); then
  printf '%s: configure failed:\n%s\n' "$case_name" "$out" >&2
  exit 1
fi
out=$(make -C "$work/build/src/commands" command_table.cpp.o 2>&1)
rc=$?
if [ "$rc" -eq 0 ]; then
  echo "$case_name: the command table compiled; it should have stopped" >&2
  exit 1
fi
if ! tr -s '[:space:]' ' ' <<<"$out" | grep -qF -- "$want"; then
  printf '%s: the compile failed without naming the cause (%s):\n%s\n' "$case_name" "$want" "$out" >&2
  exit 1
fi
