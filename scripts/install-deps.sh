#!/usr/bin/env bash
# Installs every Debian package the build and the tests need; skips what is installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config git python3 python3-idna lld ccache llvm
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  libsodium-dev nlohmann-json3-dev libboost1.81-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtomlplusplus-dev libpcre2-dev libbrotli-dev libstb-dev openssl libssl-dev
  autoconf automake libtool dpkg-dev patch
  clang-19 libclang-rt-19-dev
  xvfb xauth nodejs npm chromium
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev imagemagick dbus-x11 dbus-daemon
  libx11-dev libxfixes-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  # npm may come with a nodejs build that bundles it
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing these Debian packages system-wide with apt-get$([ "$(id -u)" -eq 0 ] || echo ' (through sudo)'):"
  echo "  ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
