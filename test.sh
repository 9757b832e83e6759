#!/usr/bin/env bash
# Installs what is missing from Debian's packages, builds the project four
# ways and runs every test: a normal build, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# the fuzz targets (clang's libFuzzer) for a bounded time each.
# Ends with ctest's summary of the normal build; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libssl-dev libsqlcipher-dev
          clang libclang-rt-14-dev iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
build() {  # dir [cmake options...]; $targets limits what is built
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" ${targets:+--target $targets}
}
build build
build build-asan -DSANITIZE=address
build build-tsan -DSANITIZE=thread
CC=clang CXX=clang++ targets="fuzz_ClientPackets fuzz_GatewayPackets" build build-fuzz -DSANITIZE=fuzz

status=0
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
echo "== ThreadSanitizer (in-process and concurrency tests)"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L "unit|concurrency" || status=1
echo "== Fuzz targets"
ctest --test-dir build-fuzz --output-on-failure -j"$jobs" -L fuzz || status=1
echo "== Normal build"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
exit $status
