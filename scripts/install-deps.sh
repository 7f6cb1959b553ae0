#!/bin/sh
# Installs the Debian packages the build, the tests and `make run` need.
# Idempotent and quiet when everything is already there.
set -eu
# Arguments name extra packages, or a group: "fuzz" is clang with its
# sanitizer and libFuzzer runtimes, for `make fuzz`; "deb" is what `make deb`
# and its test use: dpkg-shlibdeps (dpkg-dev) and file for CPack's DEB
# generator, and lintian; "promtool" is Debian's prometheus package, the one
# that has it.
packages="cmake g++ make libboost1.81-dev zlib1g-dev libssl-dev libgtest-dev libgmock-dev redis-server ccache binutils"
for extra in "$@"; do
    case "$extra" in
        fuzz) packages="$packages clang libclang-rt-14-dev" ;;
        deb) packages="$packages dpkg-dev file lintian" ;;
        promtool) packages="$packages prometheus" ;;
        *) packages="$packages $extra" ;;
    esac
done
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
# The prometheus package enables and starts a Prometheus server on port 9090
# where systemd runs; the tests need only its promtool. A server installed
# here and now is stopped and disabled again; one that was there before is
# the machine's own and left alone.
case " $missing " in
    *" prometheus "*)
        if [ -d /run/systemd/system ]; then
            $SUDO systemctl disable --now prometheus.service >/dev/null 2>&1 || true
        fi
        ;;
esac
