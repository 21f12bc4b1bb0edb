#!/usr/bin/env bash
# Shared by ./run and ./test: install missing Debian packages, then configure
# and build into build/. A second call installs nothing and builds incrementally.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < scripts/packages.txt

if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build_type="${WN_BUILD_TYPE:-RelWithDebInfo}"
# A CI build (CI set, as .ci/run does) treats compiler warnings as errors;
# WN_WERROR=ON/OFF in the environment overrides that either way.
werror="${WN_WERROR:-}"
if [ -z "$werror" ] && [ -n "${CI:-}" ]; then werror=ON; fi
# ccache, where the machine has it, makes a rebuild from a fresh clone cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DWN_WERROR="${werror:-OFF}" "${launcher[@]}"
elif [ -n "$werror" ]; then
  cmake -S . -B build -DWN_WERROR="$werror" >/dev/null
fi
jobs="$(nproc 2>/dev/null || echo 2)"
cmake --build build --parallel "$jobs"
