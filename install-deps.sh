#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo use,
# from Debian's packages only. Safe to run again: installs only what is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build make pkg-config git ca-certificates ccache
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-cpp-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libzip-dev libexpat1-dev libssl-dev libmariadb-dev libmimalloc-dev libdeflate-dev zlib1g-dev
  # test and benchmark tools
  mariadb-server mariadb-client libxlsxwriter-dev python3 python3-openpyxl
  # the 3-node test cluster: the replication provider and the rsync state transfer
  galera-4 rsync
  clang libclang-rt-14-dev
  # the check report's browser test, and Chinese fonts for its screenshots
  chromium fonts-noto-cjk
  # the Debian package (tools/package.sh) and the test of its man pages
  dpkg-dev lintian man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
# The server package would start a system service; the scripts start their own
# server, so keep the package's service from starting during installation.
policy=/usr/sbin/policy-rc.d
created_policy=no
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod +x "$policy"
  created_policy=yes
fi
trap '[ "$created_policy" = yes ] && "${as_root[@]}" rm -f "$policy"' EXIT
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
