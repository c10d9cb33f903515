#!/usr/bin/env bash
# Builds, once, the MinGW libraries Debian does not ship (libsodium and Brotli's decoder from
# Debian's source packages, GoogleTest from /usr/src/googletest) and the include folder of header-only
# libraries for the cross build. Everything lands in a cache folder outside the build tree.
set -euo pipefail

cache="${TESSARYN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaryn}"
prefix="$cache/mingw"
host=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$prefix/include" "$prefix/lib" "$cache/src"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Header-only libraries reach the cross build through links to just their headers.
hdr="$prefix/headers"
mkdir -p "$hdr"
for d in nlohmann boost toml++ stb; do
  [ -e "$hdr/$d" ] || ln -s "/usr/include/$d" "$hdr/$d"
done

ensure_deb_src() {
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    as_root tee /etc/apt/sources.list.d/tessaryn-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    as_root apt-get update -qq
  fi
}

if [ ! -f "$prefix/lib/libsodium.a" ]; then
  ensure_deb_src
  work="$cache/src/libsodium"
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && apt-get source -qq --download-only libsodium >/dev/null && dpkg-source -x --skip-patches ./libsodium_*.dsc src >/dev/null)
  (cd "$work/src" && ./autogen.sh -s >/dev/null 2>&1 || ./autogen.sh >/dev/null 2>&1 || autoreconf -fi >/dev/null 2>&1
   ./configure -q CC=x86_64-w64-mingw32-gcc-posix --host=$host --prefix="$prefix" --disable-shared --enable-static >/dev/null 2>&1
   make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null 2>&1)
  rm -rf "$work"
  echo "Built libsodium for Windows in $prefix"
fi

# Only the decoder (with the common dictionary): the Windows build decodes the embedded front
# end and never compresses. Compiled straight from the sources; the library's own CMake build
# would add the encoder, the tool and shared libraries for nothing.
if [ ! -f "$prefix/lib/libbrotlidec.a" ]; then
  ensure_deb_src
  work="$cache/src/brotli"
  rm -rf "$work" && mkdir -p "$work/obj"
  (cd "$work" && apt-get source -qq --download-only brotli >/dev/null && dpkg-source -x ./brotli_*.dsc src >/dev/null 2>&1)
  (cd "$work/src" && for f in c/common/*.c c/dec/*.c; do
     x86_64-w64-mingw32-gcc-posix -O2 -Ic/include -c "$f" -o "$work/obj/$(basename "$(dirname "$f")")_$(basename "$f" .c).o"
   done)
  mkdir -p "$prefix/include/brotli"
  cp "$work"/src/c/include/brotli/*.h "$prefix/include/brotli/"
  rm -f "$prefix/lib/libbrotlidec.a.tmp"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libbrotlidec.a.tmp" "$work"/obj/*.o
  mv "$prefix/lib/libbrotlidec.a.tmp" "$prefix/lib/libbrotlidec.a"
  rm -rf "$work"
  echo "Built Brotli's decoder for Windows in $prefix"
fi

if [ ! -f "$prefix/lib/libgtest.a" ]; then
  work="$cache/src/googletest-build"
  rm -rf "$work"
  cmake -S /usr/src/googletest -B "$work" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64-posix.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$work" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
  echo "Built GoogleTest for Windows in $prefix"
fi
