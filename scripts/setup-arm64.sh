#!/usr/bin/env bash
# Installs what the aarch64 cross tree (build-arm64/, cmake/aarch64-linux-gnu.cmake)
# needs: Debian's aarch64 cross compiler, qemu-user to run the aarch64 test
# programs, and the arm64 builds of the libraries the unit tests link, from
# Debian's multiarch packages. Safe to run again: it only calls apt-get when
# something is missing.
#
# Multiarch wants a library's host and arm64 packages at one version, so the
# first install may bring some host packages (libc6, libssl3 ...) to the
# current point release. Another package manager at work is waited for.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/apt_get.sh"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

host_packages=(g++-aarch64-linux-gnu qemu-user-static)
arm64_packages=(
  libflac-dev libogg-dev libvorbis-dev libssl-dev libcpp-httplib-dev
  libmpg123-dev libsoxr-dev libfaad-dev libcurl4-openssl-dev
  libasound2-dev libudev-dev libjpeg-dev libpng-dev
  libgtest-dev libgmock-dev
)

updated=false
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  updated=true
fi

missing=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${arm64_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p:arm64" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p:arm64")
done

if [ ${#missing[@]} -gt 0 ] || [ "$updated" = true ]; then
  echo "installing: ${missing[*]}"
  apt_get update -qq
  # The host halves of the multiarch libraries must match their arm64 halves.
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
