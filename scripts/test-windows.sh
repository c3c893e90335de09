#!/usr/bin/env bash
# Builds the Windows executable with MinGW-w64 (warnings as errors) and tries it under wine:
#   1. the Windows test programs (process creation, job objects, PATHEXT, event log, the system
#      certificate store), through ctest;
#   2. "halvern-broker.exe help" and an unknown command;
#   3. a foreground run against the local cloud over loopback, answering one checkout with a .cmd
#      script, and Ctrl+C;
#   4. install, start, a checkout, stop and uninstall under wine's service manager.
# The dependencies come from scripts/build-windows-deps.sh (built once per machine). One
# throw-away wine prefix serves the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/install-deps.sh
HALVERN_MINGW_PREFIX=$(bash scripts/build-windows-deps.sh)
export HALVERN_MINGW_PREFIX
say() { echo "test-windows: $*"; }

cmake --preset windows -DHALVERN_MINGW_PREFIX="$HALVERN_MINGW_PREFIX" -DHALVERN_WERROR=ON >/dev/null
cmake --build --preset windows
exe=build/windows/halvern-broker.exe

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d /tmp/halvern-wine.XXXXXX)
export WINEPREFIX
work=$(mktemp -d /tmp/halvern-win-e2e.XXXXXX)
cloud='' broker=''
cleanup() {
  local status=$?
  [ -n "$broker" ] && kill "$broker" 2>/dev/null || true
  [ -n "$cloud" ] && kill -INT "$cloud" 2>/dev/null || true
  [ -n "$cloud" ] && wait "$cloud" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$work"
  exit "$status"
}
trap cleanup EXIT
wine wineboot --init >/dev/null 2>&1
# Wine ends its service manager whenever the last program of the prefix ends, and one started
# while the old one still goes down runs beside it with its own list of services (a service just
# installed is then missing for the next program). So: let the prefix settle after the set-up,
# then keep one program running all along, so that a single service manager serves every step.
wineserver -w
wine build/windows/tests/windows/halvern_test_child.exe sleep 3600 >/dev/null 2>&1 &
wine cmd /c exit
say "wine prefix ready"

ctest --preset windows

# The usage text, exactly, on standard output; an unknown command fails with status 2.
expected_usage='Usage:
  halvern-broker                 run in foreground (default)
  halvern-broker run             run in foreground (explicit)
  halvern-broker install         install as a Windows service (Windows only)
  halvern-broker uninstall       remove the Windows service (Windows only)
  halvern-broker start           start the installed Windows service
  halvern-broker stop            stop the running Windows service
  halvern-broker help            show this message
  halvern-broker version         show the version, service domain and platform
  halvern-broker check           test the configuration and the roads to the service
  halvern-broker status          show the state of the running broker'
usage=$(wine "$exe" help | tr -d '\r')
if [ "$usage" != "$expected_usage" ]; then
  printf 'test-windows: help printed:\n%s\n' "$usage" >&2
  exit 1
fi
status=0
wine "$exe" bogus >/dev/null 2>"$work/bogus.err" || status=$?
if [ "$status" -ne 2 ] || ! grep -q '^unknown command: bogus' "$work/bogus.err"; then
  echo "test-windows: an unknown command ended with $status" >&2
  exit 1
fi
say "help and unknown command: ok"

# The local cloud is a Linux program; the broker under wine reaches it over loopback.
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build build/default --target halvern-devcloud
devcloud=$root/build/default/halvern-devcloud
dir=$work/cloud
mkdir -p "$dir"
# shellcheck source=scripts/lib/wait.sh
source scripts/lib/wait.sh
# subscribed SECONDS FILE COUNT: until FILE holds more than COUNT records of a subscribed client
# (the broker registers a moment before it subscribes, and a request sent between is lost).
subscribed() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    [ "$(grep -c 'msg="Connection success"' "$2" 2>/dev/null)" -gt "$3" ] && return 0
    sleep 0.1
  done
  return 1
}
setsid "$devcloud" up "$dir" >"$work/devcloud.out" 2>&1 &
cloud=$!
if ! waitfor 30 "$cloud" "$dir/devcloud.json"; then
  cat "$work/devcloud.out" >&2
  echo "test-windows: the local cloud did not start" >&2
  exit 1
fi

# The cloud's broker configuration, made Windows': its absolute paths on wine's Z: drive (the
# Linux root), no execution environment (a .cmd file runs under cmd.exe by itself) and a .cmd
# checkout script.
# The checkout is the script writer's guide's Windows sample.
sed -n '/<!-- windows-example: checkout.cmd -->/,/^```$/p' docs/script-writers-guide.md | sed '1,2d;$d' |
  sed 's/$/\r/' >"$dir/checkout.cmd"
sed -e 's|: "/|: "Z:/|' -e 's|^\(  execution_environment:\).*|\1 ""|' \
  -e 's|^\(        checkout_script:\).*|\1 "Z:'"$dir"'/checkout.cmd"|' \
  "$dir/broker-config.yml" >"$dir/broker-config-windows.yml"

HALVERN_BROKER_CONFIG="Z:$dir/broker-config-windows.yml" wine "$exe" run >"$work/broker.out" 2>&1 &
broker=$!
if ! waitfor 90 "$broker" "$dir/clients/latest.json" || ! subscribed 30 "$work/broker.out" 0; then
  cat "$work/broker.out" >&2
  echo "test-windows: the Windows broker did not register with the local cloud" >&2
  exit 1
fi
"$devcloud" send "$dir" checkout --env ACCOUNT=wine-user >"$work/checkout.out" 2>&1 || true
if ! grep -q 'status *SUCCESS$' "$work/checkout.out" ||
  ! grep -q 'credential *{"username":"wine-user","password":"from-cmd"}' "$work/checkout.out"; then
  cat "$work/checkout.out" "$work/broker.out" >&2
  echo "test-windows: the checkout through the .cmd script failed" >&2
  exit 1
fi
# A request value that would end the JSON and start a command of its own stays a value.
injection='x"}& echo INJECTED & rem '
"$devcloud" send "$dir" checkout --env "ACCOUNT=$injection" >"$work/injection.out" 2>&1 || true
if ! grep -qF "credential    {\"username\":\"$injection\",\"password\":\"from-cmd\"}" "$work/injection.out"; then
  cat "$work/injection.out" >&2
  echo "test-windows: a request value ran as part of the .cmd script's command" >&2
  exit 1
fi
# Ctrl+C (wine turns SIGINT into the console's control event) stops the broker cleanly.
kill -INT "$broker"
status=0
wait "$broker" || status=$?
broker=''
if [ "$status" -ne 0 ]; then
  cat "$work/broker.out" >&2
  echo "test-windows: the broker ended with status $status after Ctrl+C" >&2
  exit 1
fi
say "foreground checkout through a .cmd script under wine: ok"

# The service commands against wine's service manager, from a folder whose name holds a blank and
# a letter beyond ASCII, as "C:\Program Files\Halvern Brücke\" would: the service runs the broker
# from its own folder, with its configuration, scripts, CA file, cache and log file under it.
svc="$work/Halvern Brücke"
mkdir -p "$svc/config" "$svc/scripts" "$svc/cache"
cp "$exe" "$svc/"
cp "$dir/checkout.cmd" "$svc/scripts/"
cat >"$svc/scripts/scan.cmd" <<'CMD'
@echo off
rem What was found goes to the file that the broker names, whatever letters its path holds.
echo {"accounts":[{"name":"demo-user","enabled":true}]}> "%BROKER_INJECTED_SCAN_OUTPUT_PATH%"
echo 1 account found
CMD
cp "$(sed -n 's|^  ca_certificate_path: "Z:\(.*\)"$|\1|p' "$dir/broker-config-windows.yml")" "$svc/config/ca.pem"
sed -e 's|^\(  cache_path:\).*|\1 cache|' -e "s|^\(  ca_certificate_path:\).*|\1 \"Z:$svc/config/ca.pem\"|" \
  -e "s|^\(        checkout_script:\).*|\1 \"Z:$svc/scripts/checkout.cmd\"|" \
  -e "s|^\(        script:\) \"Z:[^\"]*/scan.sh\"|\1 \"Z:$svc/scripts/scan.cmd\"|" \
  -e 's|^\(    file:\).*|\1 logs/halvern-broker.log|' \
  "$dir/broker-config-windows.yml" >"$work/service-config.yml"
log="$svc/logs/halvern-broker.log"
service() { # expected status, command, expected text
  local out status=0
  out=$(cd "$svc" && wine halvern-broker.exe "$2" 2>&1 | tr -d '\r') || status=$?
  if [ "$status" -ne "$1" ] || [[ "$out" != *"$3"* ]]; then
    printf 'test-windows: "%s" ended with %s:\n%s\n' "$2" "$status" "$out" >&2
    [ -f "$log" ] && tail -n 40 "$log" >&2
    exit 1
  fi
}
# logged SECONDS TEXT: until the service's log holds TEXT.
logged() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    grep -qF "$2" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A configuration that does not load: the service stops at once and its log says why (so does
# the event log, which wine does not keep) instead of leaving the manager to time out.
printf 'config:\n  version: [\n' >"$svc/config/broker-config.yml"
service 0 install 'Service "Halvern Broker" installed.'
service 0 start 'Service "Halvern Broker" started.'
if ! logged 60 'msg="HalvernBroker runner exited with error: failed to load config'; then
  tail -n 20 "$log" >&2
  echo "test-windows: the service with a broken configuration did not say why it stopped" >&2
  exit 1
fi
service 0 uninstall 'Service "Halvern Broker" removed.'
say "a service that cannot start says why: ok"

cp "$work/service-config.yml" "$svc/config/broker-config.yml"
service 0 install 'Service "Halvern Broker" installed.'
service 1 install 'install failed: service Halvern Broker already installed'
before=$(grep -c 'msg="Connection success"' "$log" || true)
service 0 start 'Service "Halvern Broker" started.'
if ! subscribed 90 "$log" "$before"; then
  tail -n 20 "$log" >&2
  echo "test-windows: the broker under the service manager did not register" >&2
  exit 1
fi
"$devcloud" send "$dir" checkout --env ACCOUNT=service-user >"$work/service-checkout.out" 2>&1 || true
if ! grep -q 'credential *{"username":"service-user","password":"from-cmd"}' "$work/service-checkout.out"; then
  cat "$work/service-checkout.out" >&2
  echo "test-windows: the service did not answer the checkout" >&2
  exit 1
fi
for request in scan upload; do
  "$devcloud" send "$dir" "$request" >"$work/service-$request.out" 2>&1 || true
  if ! grep -q 'status *SUCCESS$' "$work/service-$request.out"; then
    cat "$work/service-$request.out" >&2
    tail -n 20 "$log" >&2
    echo "test-windows: the service's $request in \"$svc\" failed" >&2
    exit 1
  fi
done
service 0 stop 'Service "Halvern Broker" stopped.'
for message in "HalvernBroker service running" "HalvernBroker service received control: 1" \
  "HalvernBroker service stopped"; do
  if ! grep -q "msg=\"$message\"" "$log"; then
    echo "test-windows: the service log lacks \"$message\"" >&2
    exit 1
  fi
done
# A running service is stopped before it is removed.
service 0 start 'Service "Halvern Broker" started.'
service 0 uninstall 'Stopping service "Halvern Broker" before removing it.'
service 1 uninstall 'uninstall failed: service Halvern Broker not installed'
say "service install, start, checkout, scan, upload, stop and uninstall in \"$svc\" under wine: ok"
