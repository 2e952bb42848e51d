#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the suite need;
# with --tests also the browser tests' npm packages (the test command's: the run
# command needs no npm registry), with --bench the peers only the benchmarks run
# (bench/README.md). Safe to run again: it only calls apt-get or npm when
# something is missing. Another package manager at work is waited for.
#   scripts/setup.sh [--tests] [--bench]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/apt_get.sh"

packages=(
  build-essential cmake ninja-build pkg-config git
  libflac-dev libogg-dev libvorbis-dev libssl-dev libcpp-httplib-dev
  libmpg123-dev libsoxr-dev libfaad-dev libcurl4-openssl-dev
  libjpeg-dev libpng-dev libasound2-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  flac sox python3 python3-gi gir1.2-gupnp-1.6 iproute2 wrk procps
  clang libclang-rt-14-dev
  ffmpeg lame vorbis-tools mpg123 faad
  libudev-dev alsa-utils
  chromium minidlna openssl
)
# Peers of the benchmarks alone: never needed to build or test.
bench_packages=(mpd)
browser_tests=false
for arg in "$@"; do
  case $arg in
    --tests) browser_tests=true ;;
    --bench) packages+=("${bench_packages[@]}") ;;
    *) echo "unknown argument: $arg (only --tests and --bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests drive Debian's chromium through npm's playwright-core
# (the version pinned by the lock file; no browser is downloaded). It needs
# Node.js 20 or later; without node those tests skip.
browser_dir="$here/tests/browser"
if [ "$browser_tests" = true ] && command -v npm >/dev/null && [ ! -d "$browser_dir/node_modules/playwright-core" ]; then
  (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
