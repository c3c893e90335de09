#!/usr/bin/env bash
# Installs the Debian packages the project needs.
#   scripts/install-deps.sh        everything: build, run, test, fuzz, cross-compile and wine
#   scripts/install-deps.sh run    only what building and running the broker and the local cloud need
# Idempotent: when everything is present it does nothing and prints nothing.
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl
  libssl-dev libcurl4-openssl-dev libasio-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libcpp-httplib-dev
  mosquitto
)
dev_packages=(
  git ccache gcovr clang clang-19 libclang-rt-19-dev clang-format clang-tidy clang-tidy-19
  libgtest-dev libgmock-dev libbenchmark-dev libmosquitto-dev
  mosquitto-clients tinyproxy curl python3 python3-cryptography python3-paho-mqtt
  g++-mingw-w64-x86-64-posix dpkg-dev googletest wine wine64
)

case "${1:-all}" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${dev_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [run|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install: ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The packaged services are not wanted running: the tests and the local cloud start their own.
for svc in mosquitto tinyproxy; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  service "$svc" stop >/dev/null 2>&1 || true
done
