#!/usr/bin/env bash
# The private keyring stores an item and finds it again, and never asks for a password.
set -euo pipefail
[ -n "${KORVA_TEST_DESKTOP:-}" ] || { echo "not inside with-desktop" >&2; exit 1; }
attr=(service korva.desktop-test username "probe-$$")
printf 'secret-%s' "$$" | timeout 10 secret-tool store --label="desktop probe" "${attr[@]}"
got=$(timeout 10 secret-tool lookup "${attr[@]}")
timeout 10 secret-tool clear "${attr[@]}"
[ "$got" = "secret-$$" ] || { echo "lookup gave '$got'" >&2; exit 1; }
if timeout 10 secret-tool lookup "${attr[@]}"; then echo "item still there after clear" >&2; exit 1; fi
echo "keyring ok"
