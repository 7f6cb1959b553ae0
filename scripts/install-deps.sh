#!/bin/sh
# Installs the Debian packages the build, the tests and `make run` need.
# Idempotent and quiet when everything is already there.
set -eu
packages="cmake g++ make libboost1.81-dev zlib1g-dev libgtest-dev libgmock-dev redis-server ccache binutils $*"
missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
