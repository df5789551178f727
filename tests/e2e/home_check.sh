#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A whole-program check keeps to folders of its own: run with HOME, the XDG
# folders and the runtime folder pointing into a sentinel folder, as a user
# running the suite has them, it passes and leaves the sentinel as it was.
# What writes there without it: libpulse's cookie (~/.config/pulse), the
# program's record of a lowered volume (~/.local/state/zvukolov), the
# accessibility bus's runtime files.
#   home_check.sh PROGRAM CHECK [ARGS...]   (CHECK: a script beside this one)
set -uo pipefail
usage="usage: home_check.sh PROGRAM CHECK [ARGS...]"
prog=${1:?$usage}
check=${2:?$usage}
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

sentinel=$(mktemp -d /tmp/zv-home-XXXXXX)
trap 'rm -rf "$sentinel"' EXIT
mkdir -p "$sentinel/home" "$sentinel/config" "$sentinel/state" "$sentinel/cache" "$sentinel/data" \
  "$sentinel/runtime"
chmod 700 "$sentinel/runtime"
HOME=$sentinel/home XDG_CONFIG_HOME=$sentinel/config XDG_STATE_HOME=$sentinel/state \
  XDG_CACHE_HOME=$sentinel/cache XDG_DATA_HOME=$sentinel/data XDG_RUNTIME_DIR=$sentinel/runtime \
  bash "$here/$check" "$prog" "$@"
status=$?

failures=0
if [ "$status" = 0 ]; then
  echo "ok: $check passed with the user's folders in $sentinel"
else
  echo "FAIL: $check failed (status $status) with the user's folders in $sentinel"
  failures=1
fi
left=$(cd "$sentinel" && find . -mindepth 2 | sort)
if [ -z "$left" ]; then
  echo "ok: nothing written to the user's home, XDG or runtime folders"
else
  echo "FAIL: $check wrote into the user's folders:"
  sed 's/^/  /' <<<"$left"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
