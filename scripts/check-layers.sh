#!/usr/bin/env bash
# Fails when a folder under src/ includes another that its CMakeLists.txt does not link, links one
# it does not include, or disagrees with the folder table of docs/architecture.md.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/check-layers.py
