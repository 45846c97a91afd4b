#!/usr/bin/env bash
# Builds the static Windows (x86_64-w64-mingw32) libraries the project links: OpenSSL, nghttp2,
# libcurl, utf8proc and GoogleTest from Debian's own source packages, plus the header-only
# fmt, nlohmann/json and cpp-httplib. The result lands in a cache folder outside the clone,
# keyed by the Debian versions and by this script's own text, and is reused when present.
# Prints the prefix folder on the last line of its output.
# Usage: scripts/windows-deps.sh            (QA_WINDOWS_CACHE overrides the cache root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

host=x86_64-w64-mingw32
cache_root=${QA_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quendra-windows-deps}
jobs=${QA_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The source packages and the installed binary package whose Debian source version is taken:
# the Windows libraries are built from the same versions the Linux build uses.
sources=(openssl:libssl3 nghttp2:libnghttp2-14 curl:libcurl4 utf8proc:libutf8proc2
         cpp-httplib:libcpp-httplib-dev googletest:googletest fmtlib:libfmt-dev
         nlohmann-json3:nlohmann-json3-dev)
declare -A version
for entry in "${sources[@]}"; do
  src=${entry%%:*} bin=${entry#*:}
  v=$(dpkg-query -W -f='${source:Version}' "$bin" 2>/dev/null || true)
  [ -n "$v" ] || { echo "windows-deps: $bin is not installed (run scripts/install-deps.sh)" >&2; exit 1; }
  version[$src]=$v
done
compiler=$($host-g++-posix -dumpfullversion)
key=$( { for entry in "${sources[@]}"; do echo "${entry%%:*}=${version[${entry%%:*}]}"; done
         echo "gcc=$compiler"; cat "$here/windows-deps.sh"; } | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [ -f "$prefix/.complete" ]; then
  echo "windows-deps: reusing $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/lib/cmake"
log=$prefix/build.log
: >"$log"
step() { echo "windows-deps: $1 ($(date +%T))"; }

# apt-get source through a private configuration: a deb-src entry for each suite the machine's
# own sources name, its index kept in the work folder, the system's apt state untouched.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n -e 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
else
  : >"$apt_dir/sources.list"
fi
apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts"
          -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
          -o APT::Sandbox::User="$(id -un)" -o Debug::NoLocking=1)
step "fetching the source package index"
apt-get "${apt_opts[@]}" -qq update >>"$log" 2>&1 || { tail -20 "$log" >&2; exit 1; }

fetch() {  # fetch <source package>: unpacks into $work/<package> and records the version built
  local src=$1 want=${version[$1]} got=""
  mkdir -p "$work/get-$src"
  # The installed version first; when the archive no longer has it (or a mirror lacks its
  # files), the other versions the index lists, newest first.
  for v in "$want" $(apt-cache "${apt_opts[@]}" showsrc "$src" 2>/dev/null |
                     sed -n 's/^Version: //p' | sort -u -r -V); do
    if (cd "$work/get-$src" && apt-get "${apt_opts[@]}" -qq source "$src=$v" >>"$log" 2>&1); then
      got=$v
      break
    fi
    rm -rf "${work:?}/get-$src"/*
  done
  [ -n "$got" ] || { echo "windows-deps: no version of $src could be fetched" >&2; tail -20 "$log" >&2; exit 1; }
  [ "$got" = "$want" ] || echo "windows-deps: $src $want could not be fetched; building $got" | tee -a "$log"
  local dir
  dir=$(find "$work/get-$src" -mindepth 1 -maxdepth 1 -type d | head -1)
  mv "$dir" "$work/$src"
  echo "$src $got" >>"$prefix/VERSIONS"
}

cmake_lib() {  # cmake_lib <source dir> <cmake options...>
  local dir=$1; shift
  cmake -S "$dir" -B "$dir/_build" -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DQA_WINDOWS_DEPS="$prefix" "$@" >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
  cmake --build "$dir/_build" -j "$jobs" >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
  cmake --install "$dir/_build" >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
}

for src in openssl nghttp2 curl utf8proc cpp-httplib; do
  step "fetching $src ${version[$src]}"
  fetch "$src"
done

step "building OpenSSL"
(cd "$work/openssl" &&
 ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
   --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" CC=gcc-posix CXX=g++-posix &&
 make -j "$jobs" build_libs && make install_dev) >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }

step "building nghttp2"
# With both clock_gettime (winpthreads) and GetTickCount64 found, nghttp2 1.52 refers to a
# function it never defines; the tick count is enough.
cmake_lib "$work/nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0
# Its pkg-config file leaves out the define a static consumer needs.
sed -i -e 's/^Cflags: \(.*\)/Cflags: \1 -DNGHTTP2_STATICLIB/' "$prefix/lib/pkgconfig/libnghttp2.pc"

step "building libcurl"
(cd "$work/curl" &&
 PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" CPPFLAGS="-DNGHTTP2_STATICLIB" \
 LIBS="-lcrypt32 -lws2_32 -lgdi32 -lbcrypt" CC=$host-gcc-posix \
 ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static \
   --with-openssl="$prefix" --with-nghttp2="$prefix" --without-libpsl --without-zlib \
   --without-brotli --without-zstd --without-libidn2 --without-librtmp --without-libssh2 \
   --disable-ldap --disable-manual --disable-docs &&
 make -C lib -j "$jobs" && make -C lib install && make -C include install &&
 make install-pkgconfigDATA) >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
grep -q 'HTTP2:.*enabled' "$log" || { echo "windows-deps: libcurl was configured without HTTP/2" >&2; exit 1; }
grep -q 'SSL:.*enabled' "$log" || { echo "windows-deps: libcurl was configured without TLS" >&2; exit 1; }

step "building utf8proc"
cmake_lib "$work/utf8proc" -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_INSTALL=ON
# The pkg-config file names the define for building the DLL; a static consumer needs another.
sed -i -e 's/-DUTF8PROC_EXPORTS/-DUTF8PROC_STATIC/' "$prefix/lib/pkgconfig/libutf8proc.pc"
grep -q UTF8PROC_STATIC "$prefix/lib/pkgconfig/libutf8proc.pc" ||
  sed -i -e 's/^Cflags: \(.*\)/Cflags: \1 -DUTF8PROC_STATIC/' "$prefix/lib/pkgconfig/libutf8proc.pc"

step "building GoogleTest"
cp -r /usr/src/googletest "$work/googletest"
cmake_lib "$work/googletest" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF

step "installing the header-only libraries"
# Debian's httplib.h holds only declarations (the code lives in its shared library); the full
# single header comes from the source package.
cp "$work/cpp-httplib/httplib.h" "$prefix/include/httplib.h"
cp -r /usr/include/fmt /usr/include/nlohmann "$prefix/include/"
httplib_version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$prefix/include/httplib.h")
cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
Name: cpp-httplib
Description: header-only HTTP server and client
Version: $httplib_version
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -L\${prefix}/lib -lssl -lcrypto -lws2_32 -lcrypt32 -lbcrypt -luser32
PC
mkdir -p "$prefix/lib/cmake/fmt" "$prefix/lib/cmake/nlohmann_json"
cat >"$prefix/lib/cmake/fmt/fmt-config.cmake" <<'CM'
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
CM
cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'CM'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
CM
echo "fmtlib ${version[fmtlib]} (headers)" >>"$prefix/VERSIONS"
echo "nlohmann-json3 ${version[nlohmann-json3]} (headers)" >>"$prefix/VERSIONS"
echo "googletest ${version[googletest]}" >>"$prefix/VERSIONS"

touch "$prefix/.complete"
step "done"
echo "$prefix"
