#!/usr/bin/env bash
# Builds the suite with gcc's coverage instrumentation (the coverage preset, build/coverage), runs
# every test but those labelled long, and prints how much of src/ the run reached, by lines and by
# functions. The per-file table goes to build/coverage/coverage.txt.
# Exits non-zero when a test fails, after printing the figures of the run anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=${COVERAGE_JOBS:-$(nproc)}
bash scripts/install-deps.sh
cmake --preset coverage -DHALVERN_WERROR="${HALVERN_WERROR:-OFF}" >/dev/null
cmake --build --preset coverage -j "$jobs"
# Counts from an earlier run would add to this one's.
find build/coverage -name '*.gcda' -delete
status=0
ctest --preset coverage -j "$jobs" || status=$?
# Only the sources under src/: the tests, tools/ and the system headers are not what is measured.
# The MQTT library's second build (its portable I/O, for its own tests) is left out: the same
# sources preprocessed another way put functions on other lines, which gcovr 5 cannot merge. So
# the branches only that build compiles count as not code here.
gcovr --root . --object-directory build/coverage --filter 'src/' -j "$jobs" \
  --exclude-directories '.*/halvern_mqtt5_portable\.dir' --exclude-directories '.*/CompilerIdCXX' \
  --txt build/coverage/coverage.txt --print-summary
exit "$status"
