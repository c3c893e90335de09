#!/usr/bin/env bash
# Builds the libraries of the Windows executable (OpenSSL, libcurl, yaml-cpp, fmt, GoogleTest) for
# x86_64-w64-mingw32 from Debian's own source packages, static, into a prefix that is reused:
#   /var/cache/halvern/mingw-deps-<hash of the versions built, this script and the toolchain file>
# Prints the prefix on standard output (progress goes to standard error). When the prefix is
# complete it does nothing else, so callers run it every time:
#   export HALVERN_MINGW_PREFIX=$(bash scripts/build-windows-deps.sh)
# Needs root only the first time (the deb-src entry and apt-get update); HALVERN_MINGW_CACHE moves
# the cache directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cache=${HALVERN_MINGW_CACHE:-/var/cache/halvern}
jobs=${HALVERN_MINGW_JOBS:-2}
triplet=x86_64-w64-mingw32
sources=(openssl curl yaml-cpp fmtlib)
src_list=/etc/apt/sources.list.d/halvern-src.sources

say() { echo "build-windows-deps: $*" >&2; }

# The source entries mirror the binary ones of the machine (same URIs, suites and keyring).
ensure_deb_src() {
  if apt-get source --print-uris openssl >/dev/null 2>&1; then return; fi
  [ "$(id -u)" -eq 0 ] || { say "run as root once to add $src_list"; exit 1; }
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${src_list%.sources}.list"
  fi
  apt-get update -qq
}

# Whether the mirror serves every file of a source package's version: an index may name a version
# whose files the mirror does not hold yet.
served() { # package, version
  local uris uri
  uris=$(apt-get source -qq --print-uris "$1=$2" 2>/dev/null | sed -n "s/^'\([^']*\)'.*/\1/p")
  [ -n "$uris" ] || return 1
  for uri in $uris; do
    curl -fsIL --max-time 30 "$uri" >/dev/null 2>&1 || return 1
  done
}

# The versions to build, one line per package ("openssl 3.0.17-1~deb12u2"): for each source
# package the newest that the mirror serves; then the GoogleTest sources' and the compiler's
# versions. The key is made of these, so a newer version only in the index changes nothing, and
# one that the mirror starts to serve makes a new prefix.
versions_to_build() {
  for p in "${sources[@]}"; do
    local vs v found=''
    vs=$(apt-cache showsrc --only-source "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV)
    [ -n "$vs" ] || { say "no source package for $p"; exit 1; }
    for v in $vs; do
      if served "$p" "$v"; then
        found=$v
        break
      fi
      say "$p $v: not served by the mirror, trying an older version"
    done
    [ -n "$found" ] || { say "no source of $p is served by the mirror"; exit 1; }
    echo "$p $found"
  done
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)"
  echo "gcc $($triplet-g++-posix --version | head -n1)"
}

ensure_deb_src
if ! versions=$(versions_to_build); then
  # Without the mirror nothing new can be built: the newest complete prefix serves.
  newest=$(ls -dt "$cache"/mingw-deps-*/.complete 2>/dev/null | head -n1)
  [ -n "$newest" ] || exit 1
  say "the versions to build are unknown; using ${newest%/.complete}"
  echo "${newest%/.complete}"
  exit 0
fi
key=$( { echo "$versions"; cat "$0" "$root/cmake/mingw-w64-toolchain.cmake"; } | sha256sum | cut -c1-16)
prefix="$cache/mingw-deps-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One builder at a time; a second one waits and then finds the prefix complete.
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
say "building into $prefix"
# The libraries' CMake files record where they were installed: build straight into the prefix and
# mark it complete at the end (a half-built prefix is thrown away on the next run).
rm -rf "$prefix"
stage=$prefix
mkdir -p "$stage"
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
built=()
while read -r p v; do
  case " ${sources[*]} " in *" $p "*) ;; *) continue ;; esac
  if ! apt-get source -qq --download-only "$p=$v" >/dev/null 2>&1; then
    say "$p $v: download failed"
    exit 1
  fi
  built+=("$p=$v")
  dpkg-source --no-check -x "${p}_${v#*:}.dsc" "src-$p" >/dev/null
done <<<"$versions"

cmake_dep() { # dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-toolchain.cmake" -DHALVERN_MINGW_PREFIX="$stage" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$dir/_build" -j"$jobs" >/dev/null
  cmake --install "$dir/_build" >/dev/null
}

say "openssl"
(
  cd src-openssl
  ./Configure mingw64 no-shared no-tests no-module no-docs --cross-compile-prefix=$triplet- \
    --prefix="$stage" --libdir=lib --openssldir="$stage/ssl" CC=gcc-posix CXX=g++-posix >/dev/null 2>&1 \
    || ./Configure mingw64 no-shared no-tests no-module --cross-compile-prefix=$triplet- \
      --prefix="$stage" --libdir=lib --openssldir="$stage/ssl" CC=gcc-posix CXX=g++-posix >/dev/null
  make -s -j"$jobs" build_libs >/dev/null 2>&1
  make -s install_dev >/dev/null 2>&1
)

say "curl"
# Only what the broker uses: HTTP(S) through OpenSSL, proxies with CONNECT and Basic, MIME posts.
cmake_dep src-curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DHTTP_ONLY=ON \
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NTLM=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none \
  -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON

say "yaml-cpp"
cmake_dep src-yaml-cpp -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
  -DYAML_BUILD_SHARED_LIBS=OFF

say "fmt"
cmake_dep src-fmtlib -DFMT_TEST=OFF -DFMT_DOC=OFF

say "googletest"
cp -r /usr/src/googletest src-googletest
cmake_dep src-googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# The header-only libraries, without the rest of /usr/include (glibc's headers must stay out).
mkdir -p "$stage/include"
cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$stage/include/"
mkdir -p "$stage/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"

printf '%s\n' "${built[@]}" >"$prefix/VERSIONS"
touch "$prefix/.complete"
say "done"
echo "$prefix"
