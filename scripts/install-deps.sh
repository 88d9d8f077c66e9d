#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Runs apt-get only when something is missing; needs root (or sudo) in that case.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libcurl4-openssl-dev libssl-dev zlib1g-dev liblzma-dev libre2-dev nlohmann-json3-dev libfmt-dev
  libgoogle-perftools-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  dante-server tinyproxy iproute2 ca-certificates curl procps
  golang-go systemd dpkg-dev fakeroot
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
