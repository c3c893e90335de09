#!/usr/bin/env bash
# Compiles the Windows-only sources with MinGW-w64 so that they cannot rot on a Linux-only CI.
# Some include OpenSSL, so the MinGW dependencies are built first if this machine lacks them
# (scripts/build-windows-deps.sh: once per machine, then reused).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/**/windows/*.cpp' 'src/*/windows/*.cpp' | sort -u)
[ ${#files[@]} -eq 0 ] && { echo "check-windows: no Windows sources"; exit 0; }
prefix=${HALVERN_MINGW_PREFIX:-$(bash scripts/build-windows-deps.sh)}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for f in "${files[@]}"; do
  x86_64-w64-mingw32-g++-posix -std=c++23 -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wconversion -Werror -DUNICODE -D_UNICODE -Isrc -I"$prefix/include" -c "$f" -o "$out/$(basename "$f").o"
done
echo "check-windows: ${#files[@]} files compiled"
