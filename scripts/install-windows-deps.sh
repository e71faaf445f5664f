#!/usr/bin/env bash
# Installs what the Windows build needs when it is missing (Debian, as root):
# the MinGW-w64 cross compiler, Wine, zlib for MinGW, and libpng for MinGW,
# which Debian does not package: it is cross-built from Debian's source package
# into /usr/local/x86_64-w64-mingw32 (a static library).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  libz-mingw-w64-dev wine wine64 dpkg-dev

prefix=/usr/local/x86_64-w64-mingw32
[ -f "$prefix/lib/libpng16.a" ] && exit 0

echo "cross-building libpng for MinGW-w64 into $prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's own source package, fetched through apt with a private source list
# (the machine's apt configuration is left as it is).
. /etc/os-release
mkdir -p "$work/lists/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian ${VERSION_CODENAME} main" \
  >"$work/src.list"
apt_src=(-o Dir::Etc::SourceList="$work/src.list" -o Dir::Etc::SourceParts=/nonexistent
         -o Dir::State::Lists="$work/lists" -o APT::Sandbox::User=root)
apt-get "${apt_src[@]}" update -q
(cd "$work" && apt-get "${apt_src[@]}" source --download-only -q libpng1.6)
# Unpacked with Debian's patches applied (the security fixes among them).
dpkg-source --no-check -x "$work"/libpng1.6_*.dsc "$work/libpng" >/dev/null
src="$work/libpng"
cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
  -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DCMAKE_CROSSCOMPILING_EMULATOR= -DWINE_PROGRAM=/bin/true >/dev/null
cmake --build "$work/build" -j 8 >/dev/null
cmake --install "$work/build" >/dev/null
