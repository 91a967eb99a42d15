#!/usr/bin/env bash
# Installs, from Debian 12's packages, whatever the build, the tests and the window need and the
# machine lacks. Safe to run again: it asks apt only when something is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build
    libstorm-dev smpq libtomcrypt-dev libtommath-dev zlib1g-dev libbz2-dev
    libgtest-dev googletest
    qt6-base-dev fonts-wqy-zenhei locales
    # The manual pages' check, and the icon at every size.
    mandoc librsvg2-bin icoutils netpbm
    # The window's tests: Qt's own texts in Chinese, and the window in every Qt 6 style that
    # Debian 12 packages (Fusion and Windows come with Qt, the Adwaita ones with this).
    qt6-translations-l10n adwaita-qt6
)
# shellcheck source=packages.sh
source "$(dirname "$0")/packages.sh"
install_missing "${packages[@]}"
# The window's tests run in the users' Chinese locale as well as in a plain one.
locale -a | grep -qx 'zh_CN.utf8' || as_root localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
