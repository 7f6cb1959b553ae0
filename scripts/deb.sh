#!/bin/sh
# Builds the Debian package in BUILD (default build-deb): a Release build
# without sanitizers, with Debian's hardening flags (dpkg-buildflags) and no
# debug information (the package's binaries are stripped), then CPack's DEB
# generator (deploy/debian). Prints the package's path as its last line.
# Rebuilds only what changed.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-deb}
# Every hardening flag Debian knows (bindnow too: a network service); -g only
# makes the compiler slower here, since the binaries are stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSVC_TESTS=OFF -DSVC_SANITIZE= -DSVC_FUZZ=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target deb -- --no-print-directory >&2
cat "$build/deb-file.txt"
