#!/usr/bin/env bash
# Configures the project with one thing wrong and checks that cmake stops with a message naming
# it. usage: configure_fails.sh CASE SOURCE_DIR CMAKE
set -uo pipefail
case_name=$1 src=$2 cmake=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/korva-configure.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# A copy of the tree without build folders or history, for the cases that break a file.
copy_tree() {
  mkdir "$work/src"
  tar -C "$src" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
  src=$work/src
}

env=()
args=()
case $case_name in
  build_type) args=(-DCMAKE_BUILD_TYPE=Relase) want='CMAKE_BUILD_TYPE is "Relase"' ;;
  panel_host) args=('-DKORVA_PANEL_HOST=App.Korva.example"x') want='KORVA_PANEL_HOST is "App\.Korva\.example"x"' ;;
  identifier) args=(-DKORVA_IDENTIFIER=) want='KORVA_IDENTIFIER is ""' ;;
  missing_package)
    mkdir "$work/no-packages"
    env=(PKG_CONFIG_LIBDIR="$work/no-packages" PKG_CONFIG_PATH=)
    want="Package '[^']+'.* not found" ;;
  renamed_target)
    copy_tree
    sed -i 's/\bshared_signin\b/shared_signin_renamed/g' "$src/shared-signin/CMakeLists.txt"
    want='links to: shared_signin which is not a target' ;;
  missing_room)
    copy_tree
    rm -r "$src/src/signin"
    want='given source "src/signin" which is not an existing directory' ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

out=$(env "${env[@]}" "$cmake" -S "$src" -B "$work/build" "${args[@]}" 2>&1)
rc=$?
if [ "$rc" -eq 0 ]; then
  echo "$case_name: cmake succeeded; it should have stopped" >&2
  exit 1
fi
# Messages are wrapped and indented; match with white space squeezed to single spaces.
if ! tr -s '[:space:]' ' ' <<<"$out" | grep -qE -- "$want"; then
  printf '%s: cmake failed without naming the cause (%s):\n%s\n' "$case_name" "$want" "$out" >&2
  exit 1
fi
