#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite.
#   scripts/test.sh [preset]      preset: default (the default), asan or tsan
# tsan builds only the tests of the multi-threaded parts (the targets of its build preset) and
# runs those; the tests of executables it did not build are left out by name (*_NOT_BUILT), and so
# are the upload and error-log senders' tests, whose sub-second time limits TSan's slowdown breaks.
# asan and tsan leave out the tests labelled long (rotation in real time, minutes each): the default
# preset runs them, once per CI pass.
# HALVERN_WERROR=ON in the environment turns compiler warnings into errors, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache reuse objects compiled in another checkout of the same sources.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
preset=${1:-default}
bash scripts/install-deps.sh
cmake --preset "$preset" -DHALVERN_WERROR="${HALVERN_WERROR:-OFF}" >/dev/null
cmake --build --preset "$preset"
ctest_args=()
if [ "$preset" != default ]; then ctest_args+=(-LE long); fi
ctest --preset "$preset" "${ctest_args[@]}"
