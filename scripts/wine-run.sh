#!/usr/bin/env bash
# Runs a Windows program under wine with the console's streams and exit status passed through:
#   scripts/wine-run.sh PROGRAM.exe ARGS...
# Uses WINEPREFIX when it is set (scripts/test-windows.sh prepares one per run); otherwise makes
# a throw-away prefix for this one program and removes it afterwards.
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: the broker needs neither, and their installers would ask for a download.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine)
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d /tmp/halvern-wine.XXXXXX)
  export WINEPREFIX
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  "$wine" wineboot --init >/dev/null 2>&1
fi
status=0
"$wine" "$@" || status=$?
exit "$status"
