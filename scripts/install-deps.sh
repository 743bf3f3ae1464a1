#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and only those missing.
# With a preset name (default, asan, tsan, armhf, clang, fuzz) it adds what that preset needs
# beyond the common set: armhf cross-compiles for the handheld's 32-bit ARM and runs the tests under
# qemu-user; clang builds everything with clang's thread-safety analysis; fuzz builds the libFuzzer
# targets with clang.
set -euo pipefail
preset="${1:-default}"
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev python3 python3-serial socat)
# Waveform and serial-device tests: GTKWave (on a virtual X display) and sigrok-cli read the VCD
# files, picocom runs on an exposed port.
packages+=(gtkwave sigrok-cli xvfb xauth picocom)
# Real programs the tools tests run on tevo-sim's ptys.
packages+=(lrzsz gpsd gpsd-clients)
case "$preset" in
  default | asan | tsan) ;;
  # googletest: the GoogleTest/GoogleMock sources in /usr/src/googletest, built for the target;
  # libubsan1-armhf-cross: the build runs with UBSan.
  armhf) packages+=(g++-arm-linux-gnueabihf libc6-dev-armhf-cross binutils-arm-linux-gnueabihf
                    libubsan1-armhf-cross qemu-user-static googletest) ;;
  clang) packages+=(clang) ;;
  # libclang-rt-14-dev: libFuzzer and clang's sanitizer runtimes.
  fuzz) packages+=(clang libclang-rt-14-dev) ;;
  *) echo "install-deps.sh: unknown preset '$preset'" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
