#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test binary on Qt's Wayland platform, as a client of a headless
# weston of its own (private home and runtime folder), and fails when the
# compositor ended the connection of a client on a protocol error.
#   wayland_test.sh BINARY [ARGS...]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/lib.sh
. "$here/../support/lib.sh"

work=$(mktemp -d /tmp/zv-wlform-XXXXXX)
status=1
finish() {
  zv_cleanup
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "evidence kept in $work"; fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# The compositor too keeps to folders of its own (no weston.ini of the user's).
zv_private_home "$work" || { echo "FAIL: no private home in $work"; exit 1; }
zv_start_weston "$work" || { echo "FAIL: no Wayland compositor"; exit 1; }
"$@"
status=$?
if grep -q 'error in client communication' "$work/weston.log"; then
  echo "FAIL: the compositor ended the test's connection: $(grep -m1 'error in client communication' "$work/weston.log")"
  status=1
fi
exit "$status"
