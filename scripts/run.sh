#!/usr/bin/env bash
# Installs what running needs, builds the broker and runs it in the foreground.
# Extra arguments go to the broker (for example: scripts/run.sh help). The build talks to the
# service domain in HALVERN_SERVICE_DOMAIN (default: localhost, the local cloud's).
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache reuse objects compiled in another checkout of the same sources.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/install-deps.sh run
cmake --preset run -DHALVERN_SERVICE_DOMAIN="${HALVERN_SERVICE_DOMAIN:-localhost}" >/dev/null
cmake --build --preset run --target halvern-broker
exec build/default/halvern-broker "$@"
