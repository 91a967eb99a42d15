#!/usr/bin/env bash
# Installs, from Debian 12's packages, whatever the build, the tests and the window need and the
# machine lacks. Safe to run again: it asks apt only when something is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build
    libstorm-dev smpq libtomcrypt-dev libtommath-dev zlib1g-dev libbz2-dev
    libgtest-dev googletest
    qt6-base-dev fonts-wqy-zenhei
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
