#!/usr/bin/env bash
# Runs clang-tidy 19 (it understands C++23) with the checks in .clang-tidy over every source file
# under src/, tools/, tests/ and bench/ (the last two turn off three checks in their own
# .clang-tidy), using the compile commands of the default build. Any finding fails.
#   scripts/check-tidy.sh [file-regex...]   only the matching files, e.g. src/mqtt5/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Configuring writes build/default/compile_commands.json; nothing needs to be built.
cmake --preset default >/dev/null
if [ $# -eq 0 ]; then set -- "$PWD/src/" "$PWD/tools/" "$PWD/tests/" "$PWD/bench/"; fi
# The compile commands may carry -Werror (CI builds with it); clang's own warnings are not what
# this check is about, and would otherwise stop a file before its checks ran.
run-clang-tidy-19 -p build/default -j "${TIDY_JOBS:-2}" -quiet -extra-arg=-Wno-error "$@"
