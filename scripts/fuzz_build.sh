#!/usr/bin/env bash
# Builds one libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, installing clang and libFuzzer's runtime when
# they are missing. Used by the fuzz_*.sh scripts:
#
#   bash scripts/fuzz_build.sh TARGET BUILD_FOLDER
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="$1"
build="$2"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! command -v clang++ >/dev/null 2>&1; then
  $SUDO apt-get update
  $SUDO apt-get install -y clang
fi
# libFuzzer's runtime ships separately on some Debian releases.
if ! echo 'int main(){}' | clang++ -x c++ - -fsanitize=fuzzer-no-link -o /dev/null 2>/dev/null; then
  $SUDO apt-get install -y "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSTRATIVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 2 --target "$target"
