#!/usr/bin/env bash
# Builds, once, the MinGW libraries Debian does not ship (libsodium, Brotli's decoder and PCRE2 from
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

# Debian's source packages need a deb-src entry beside the existing sources.
ensure_deb_src() {
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    echo "Adding the source-package entry /etc/apt/sources.list.d/tessaryn-deb-src.sources (deb-src of" \
      "bookworm and bookworm-updates, main) and updating apt's lists, to fetch Debian's sources."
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

# Unpacks Debian's source package $1 into $2/src.
debian_source() {
  ensure_deb_src
  rm -rf "$2" && mkdir -p "$2"
  (cd "$2" && apt-get source -qq --download-only "$1" >/dev/null && dpkg-source -x --skip-patches ./"$1"_*.dsc src >/dev/null)
}

if [ ! -f "$prefix/lib/libsodium.a" ]; then
  work="$cache/src/libsodium"
  debian_source libsodium "$work"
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

# PCRE2, 8-bit code units only, with Unicode support and without its JIT (policy patterns are
# compiled once and matched under limits; the interpreter keeps them bounded).
if [ ! -f "$prefix/lib/libpcre2-8.a" ]; then
  work="$cache/src/pcre2"
  debian_source pcre2 "$work"
  (cd "$work/src" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; }
   ./configure -q CC=x86_64-w64-mingw32-gcc-posix --host=$host --prefix="$prefix" --disable-shared --enable-static \
     --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32 --enable-unicode --disable-jit \
     --disable-pcre2grep-libz --disable-pcre2grep-libbz2 --disable-pcre2test-libreadline >/dev/null 2>&1
   make -s -j"$jobs" libpcre2-8.la >/dev/null 2>&1 && make -s install-libLTLIBRARIES install-includeHEADERS install-nodist_includeHEADERS >/dev/null 2>&1)
  rm -rf "$work"
  [ -f "$prefix/lib/libpcre2-8.a" ] || { echo "PCRE2 for Windows failed to build" >&2; exit 1; }
  echo "Built PCRE2 for Windows in $prefix"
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
