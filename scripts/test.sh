#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs the dependencies, builds
# (Release), runs every test, then runs the unit tests again in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"

# The includes run down the layers (README, Layout), and every source is
# formatted as .clang-format says.
python3 "$root/scripts/check_includes.py" "$root"
(cd "$root" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)

bash "$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)")

if [ "${STRATIVO_SKIP_SANITIZERS:-0}" != "1" ]; then
  bash "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTRATIVO_SANITIZE=ON -DSTRATIVO_BUILD_BENCH=OFF
  (cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)" -LE slow)
fi
