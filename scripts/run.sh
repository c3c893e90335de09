#!/usr/bin/env bash
# Installs what the project needs, builds the broker and runs it in the foreground.
# Extra arguments go to the broker (for example: scripts/run.sh help).
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache reuse objects compiled in another checkout of the same sources.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target halvern-broker
exec build/default/halvern-broker "$@"
