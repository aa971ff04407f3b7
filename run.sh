#!/usr/bin/env bash
# One entry point: installs what is missing, builds, and runs what was asked.
#   ./run.sh demo     build and run the updater on the built-in simulated device
#   ./run.sh test     build and run the whole suite (debug, then under ASan/UBSan), and the
#                     worker/serial hand-over test under ThreadSanitizer
#   ./run.sh soak     200 connect-update-disconnect cycles on each road (a few minutes)
#   ./run.sh build [PRESET]   configure and build one preset (default, release, asan, tsan)
#   ./run.sh bundle   build the release bundle into build/bundle
#   ./run.sh package [--resources DIR] [PRESET]   Debian package (release preset by default)
#   ./run.sh bench [--runs N]   benchmarks (release build) into BENCHMARKS.md, about 50 min (--runs 3: 30)
#   ./run.sh deps     only install the Debian packages
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-serialport-dev libqt6test6 libfmt-dev libexpected-dev
  googletest libgtest-dev libgmock-dev libusb-1.0-0-dev
  dfu-util stm32flash python3 python3-fonttools fonts-dejavu-core xvfb xauth xdotool
  dpkg-dev file libunicorn-dev gcc-arm-none-eabi)

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
  local preset=${1:-default}
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}

run_tests() {
  local preset=$1
  ctest --preset "$preset" -j "$(nproc)" --timeout 600
}

# The .deb of one preset's build tree; the demo resources only without --resources.
package() {
  local preset=release resources=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --resources) resources=$(realpath "$2"); shift 2 ;;
      *) preset=$1; shift ;;
    esac
  done
  if [ -n "$resources" ]; then
    cmake --preset "$preset" -DVANTREL_RESOURCES_DIR="$resources" >/dev/null
  else
    cmake --preset "$preset" -UVANTREL_RESOURCES_DIR >/dev/null
  fi
  cmake --build --preset "$preset" -j "$(nproc)" --target deb >/dev/null
  local dir=build/$([ "$preset" = default ] && echo debug || echo "$preset")
  echo "Package: $(sed -n 's/^VANTREL_DEB_FILE:INTERNAL=//p' "$dir/CMakeCache.txt")"
}

check_demo_flash() {
  local image=build/debug/demo/Resources/firmware.bin flash=build/debug/demo/device/flash.bin
  if [ -f "$flash" ] && cmp -s -n "$(stat -c %s "$image")" "$image" "$flash"; then
    echo "The simulated device's flash holds the firmware image."
  else
    echo "The simulated device's flash does not hold the firmware image."
    return 1
  fi
}

verb=${1:-help}
shift || true
case "$verb" in
  deps) deps ;;
  build) deps; build "${1:-default}" ;;
  test)
    deps
    build default
    package default  # the package tests unpack it
    run_tests default
    build asan
    run_tests asan
    build tsan
    run_tests tsan
    ;;
  soak)
    deps
    build default
    ctest --preset soak
    ;;
  demo)
    deps
    build default
    cmake --build --preset default --target demo_device >/dev/null
    status=0
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      echo "Starting the updater on the simulated DFU device (build/debug/demo/device)."
      build/debug/demo/MacOS/vantrel-updater || status=$?
    else
      echo "No display: the headless updater runs on the simulated DFU device (build/debug/demo/device)."
      build/debug/demo/MacOS/vantrel-updater-cli || status=$?
    fi
    check_demo_flash || [ "$status" -ne 0 ] || status=1
    exit "$status"
    ;;
  bench)
    deps
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(nproc)" --target vantrel_bench
    build/release/bench/vantrel_bench --out BENCHMARKS.md "$@"
    ;;
  bundle)
    deps
    build release
    cmake --install build/release --prefix build/bundle
    echo "Bundle in build/bundle"
    ;;
  package)
    deps
    package "$@"
    ;;
  *)
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    [ "$verb" = help ] || exit 2
    ;;
esac
