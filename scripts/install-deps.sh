#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with; skips what is installed.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ca-certificates openssl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev nghttp2-server
  clang-14 libclang-rt-14-dev llvm-14 libexpected-dev
)
# Callers needing more (the Windows cross-build) name them here, separated by spaces.
read -r -a extra <<<"${QA_EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
