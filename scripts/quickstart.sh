#!/usr/bin/env bash
# The quick start: installs what running needs, builds the broker and the local cloud, starts
# both, sends a checkout and a scan with the upload of its output, prints the opened responses,
# and leaves the broker running with its log on the terminal. Ctrl+C stops the broker, then the
# local cloud.
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache reuse objects compiled in another checkout of the same sources.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/install-deps.sh run
# With the warning flags of a test build (HALVERN_WERROR, as CI sets it), its objects are reused.
cmake --preset run -DHALVERN_WERROR="${HALVERN_WERROR:-OFF}" >/dev/null
cmake --build --preset run

bin=build/default
dir=build/devcloud
devcloud=$bin/halvern-devcloud
mkdir -p "$dir"
cloud='' broker='' tailer='' stopping=''

# Broker first, so that it leaves the cloud rather than the cloud leaving it.
finish() {
  local status=$?
  trap - INT TERM EXIT
  if [ -n "$broker" ]; then
    kill -INT "$broker" 2>/dev/null || true
    wait "$broker" 2>/dev/null || true
  fi
  if [ -n "$tailer" ]; then wait "$tailer" 2>/dev/null || true; fi
  if [ -n "$cloud" ]; then
    kill -INT "$cloud" 2>/dev/null || true
    wait "$cloud" 2>/dev/null || true
  fi
  if [ -n "$stopping" ]; then echo "quickstart: the broker and the local cloud have stopped"; exit 0; fi
  exit "$status"
}
trap 'stopping=1; exit 0' INT TERM
trap finish EXIT

# shellcheck source=scripts/lib/wait.sh
source scripts/lib/wait.sh

# Its own session: Ctrl+C on the terminal reaches the cloud through finish, after the broker.
setsid "$devcloud" up "$dir" >"$dir/devcloud.out" 2>&1 &
cloud=$!
if ! waitfor 30 "$cloud" "$dir/devcloud.json"; then
  cat "$dir/devcloud.out" >&2
  echo "quickstart: the local cloud did not start" >&2
  exit 1
fi
echo "quickstart: local cloud up in $dir (its output: $dir/devcloud.out)"

HALVERN_BROKER_CONFIG="$PWD/$dir/broker-config.yml" "$bin/halvern-broker" run >"$dir/broker.out" 2>&1 &
broker=$!
if ! waitfor 60 "$broker" "$dir/clients/latest.json"; then
  cat "$dir/broker.out" >&2
  echo "quickstart: the broker did not register with the local cloud" >&2
  exit 1
fi
echo "quickstart: broker registered; sending a checkout, then a scan and the upload of its output"
for request in checkout scan upload; do
  echo
  "$devcloud" send "$dir" "$request"
done

echo
echo "More requests, from a second terminal: $devcloud send $dir checkout|checkin|scan|upload|rotate|verify"
echo "The real service instead: Ctrl+C, then HALVERN_SERVICE_DOMAIN=halvern.cloud HALVERN_BROKER_TENANT_SUBDOMAIN=<tenant> HALVERN_BROKER_AUTH_TOKEN=<token> bash scripts/run.sh"
echo
echo "quickstart: the broker's log follows; Ctrl+C stops the broker and the local cloud"
# tail ignores Ctrl+C (a background job of a script) and ends with the broker, after its last lines.
tail -n +1 -f --pid="$broker" "$dir/broker.out" &
tailer=$!
wait "$broker"
