#!/usr/bin/env bash
# Checks what users get from an install and from the Debian packages: installs into a staging
# prefix and checks its layout, runs the installed program and the demo against the installed
# emulator, builds and runs the adapter of tests/downstream on the installed SDK alone, builds the
# Debian packages, checks their dependencies, runs the program from the extracted packages, and
# checks the packages with lintian and the manual pages with groff.
# Usage: scripts/test-package.sh [build-dir]   (default: build, reused when scripts/test.sh made it)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# What builds and checks the Debian packages and the manual pages, beside the build tools.
QA_EXTRA_PACKAGES="${QA_EXTRA_PACKAGES:-} dpkg-dev lintian groff-base man-db file unzip" \
  bash scripts/install-deps.sh
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" >"$build/test-package-build.log" 2>&1 ||
  { cat "$build/test-package-build.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "test-package: FAILED: $*" >&2; exit 1; }
step() { echo "== test-package: $*"; }

# --- install into a staging prefix ---------------------------------------------------------
stage=$work/stage
step "install into $stage"
cmake --install "$build" --prefix "$stage" >/dev/null
for f in bin/quendra-artifacts-uploader bin/qtm-emulator \
  share/man/man1/quendra-artifacts-uploader.1.gz share/man/man1/qtm-emulator.1.gz \
  share/doc/quendra-artifacts-uploader/README.md share/doc/quendra-artifacts-uploader/copyright \
  include/adapter-sdk/sdk/adapter.h include/adapter-sdk/sdk/mocks.h \
  include/adapter-sdk/apiclient/api.h include/goutils/reflect/reflect.h \
  include/goutils/log/mock_logger.h lib/libadapter_sdk.a lib/libapiclient.a lib/libgoutils_log.a \
  lib/cmake/AdapterSDK/AdapterSDKConfig.cmake lib/cmake/AdapterSDK/AdapterSDKConfigVersion.cmake \
  lib/cmake/AdapterSDK/AdapterSDKTargets.cmake; do
  [ -f "$stage/$f" ] || fail "missing from the install: $f"
done
# Test-only parts and the program's own libraries stay in the tree.
leaked=$(cd "$stage" && find . \( -path '*/internal/*' -o -name 'test_*' -o -name '*_testing.h' \
  -o -name '*_test*' -o -name 'libtestmanager.a' -o -name 'libuploader_lib.a' \
  -o -name 'libemulator_lib.a' -o -name '*test*support*' -o -name 'sdk_*_adapter' \) -print)
[ -z "$leaked" ] || fail "test-only or program parts installed: $leaked"
# Every installed library is an exported target, and every exported target's file is installed.
for lib in "$stage"/lib/lib*.a; do
  name=$(basename "$lib" .a); name=${name#lib}
  grep -q "IMPORTED_LOCATION_RELEASE \"\${_IMPORT_PREFIX}/lib/lib$name.a\"" \
    "$stage"/lib/cmake/AdapterSDK/AdapterSDKTargets-release.cmake ||
    fail "lib$name.a is installed but no target of AdapterSDK points at it"
done
# The installed headers are complete: together they compile with nothing but the staging prefix.
(cd "$stage/include" && find . -name '*.h' | sort | sed 's|^\./\(.*\)|#include "\1"|') \
  >"$work/all_headers.cpp"
g++ -std=c++23 -fsyntax-only -I"$stage/include" $(pkg-config --cflags libutf8proc) \
  "$work/all_headers.cpp" || fail "the installed headers do not compile on their own"

# --- the installed program and emulator --------------------------------------------------------
check_program() {  # check_program <bin dir>: --help, and --model failing as documented
  local bin=$1 status
  set +e
  "$bin/quendra-artifacts-uploader" --help >"$work/help.out" 2>"$work/help.err"; status=$?
  set -e
  [ "$status" -eq 0 ] || fail "$bin/quendra-artifacts-uploader --help exited with $status"
  [ ! -s "$work/help.out" ] || fail "--help wrote to the standard output"
  for option in '--debug' '--json-log' '--model' '--name string' '--new-log' '--stage string'; do
    grep -qx "  $option" "$work/help.err" || fail "--help does not list $option"
  done
  set +e
  "$bin/quendra-artifacts-uploader" --model >/dev/null 2>&1; status=$?
  set -e
  [ "$status" -eq 1 ] || fail "--model exited with $status, the README says 1"
}
check_demo() {  # check_demo <bin dir>: two artifacts uploaded against the emulator in <bin dir>
  local status
  set +e
  BIN_DIR=$1 bash scripts/demo.sh >"$work/demo.log" 2>&1; status=$?
  set -e
  [ "$status" -eq 0 ] || { cat "$work/demo.log"; fail "the demo with $1 exited with $status"; }
  [ "$(grep -c '"uploadSuccessful": true' "$work/demo.log")" -eq 2 ] ||
    { cat "$work/demo.log"; fail "the demo with $1 did not record two uploads"; }
}
step "run the installed program and the demo against the installed emulator"
check_program "$stage/bin"
check_demo "$stage/bin"

# --- an adapter built on the installed SDK alone -----------------------------------------------
step "build tests/downstream against the installed SDK"
cp -r tests/downstream "$work/downstream-src"
cmake -S "$work/downstream-src" -B "$work/downstream" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$work/downstream" -j "$jobs" >/dev/null
! grep -q "$repo" "$work/downstream/compile_commands.json" ||
  fail "the downstream build reached into the source tree"
(cd "$work" && downstream/greeter-adapter --model >"$work/model.json") ||
  fail "greeter-adapter --model failed"
diff -u tests/downstream/expected-model.json "$work/model.json" ||
  fail "greeter-adapter --model printed another model"
"$work/downstream/greeter-in-memory" || fail "the greeter's body under the in-memory runtime"
cat >"$work/greeter-state.json" <<'JSON'
{"data": {"greeting": {"name": "Grace", "endpoint": "https://greeter.example.com/v1/"}}}
JSON
"$work/downstream/greeter-adapter" "$work/greeter-state.json" >"$work/greeter.log" ||
  fail "greeter-adapter with a state file: $(cat "$work/greeter.log")"
grep -q '"message": "Hello, Grace!"' "$work/greeter-state.json" ||
  fail "greeter-adapter did not write its greeting back: $(cat "$work/greeter-state.json")"

# --- the Debian packages -------------------------------------------------------------------
step "build the Debian packages"
(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
program_deb=$work/packages/quendra-artifacts-uploader_${version}_${arch}.deb
dev_deb=$work/packages/quendra-adapter-sdk-dev_${version}_${arch}.deb
emulator_deb=$work/packages/qtm-emulator_${version}_${arch}.deb
for deb in "$program_deb" "$dev_deb" "$emulator_deb"; do
  [ -f "$deb" ] || fail "no $(basename "$deb") (made: $(ls "$work/packages"))"
done

# The program's Depends are exactly the packages of the shared libraries it links.
depends_of() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u; }
packages_linked_by() {
  local lib
  for lib in $(objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }'); do
    dpkg -S "*/$multiarch/$lib" | sed 's/:.*//'
  done | sort -u
}
for pair in "$program_deb:quendra-artifacts-uploader" "$emulator_deb:qtm-emulator"; do
  deb=${pair%%:*} program=${pair##*:}
  diff <(packages_linked_by "$build/bin/$program") <(depends_of "$deb") >"$work/depends.diff" ||
    { cat "$work/depends.diff"; fail "Depends of $(basename "$deb") differ from what $program links"; }
done
for required in libcurl4 libssl3 libutf8proc2 libfmt9; do
  depends_of "$program_deb" | grep -qx "$required" || fail "Depends lacks $required"
done
! depends_of "$program_deb" | grep -q httplib || fail "the program depends on the test server library"
# The development package names what its CMake package finds: each first alternative is a known
# package (installed here, since the build used it).
for dep in $(dpkg-deb -f "$dev_deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ |].*//'); do
  dpkg-query -W "$dep" >/dev/null 2>&1 || fail "quendra-adapter-sdk-dev depends on unknown $dep"
done
dpkg-deb --info "$program_deb" | sed -n 's/^ Depends:/Depends:/p'

step "run the programs and build the downstream adapter from the extracted packages"
root=$work/root
for deb in "$program_deb" "$dev_deb" "$emulator_deb"; do dpkg-deb -x "$deb" "$root"; done
check_program "$root/usr/bin"
check_demo "$root/usr/bin"
cmake -S "$work/downstream-src" -B "$work/downstream-deb" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/downstream-deb" -j "$jobs" --target greeter-in-memory >/dev/null
"$work/downstream-deb/greeter-in-memory" >/dev/null ||
  fail "the greeter built on the extracted development package"

step "lintian"
# Info tags (-I) are shown but do not fail the stage; errors and warnings do.
set +e
lintian -I --fail-on error,warning "$program_deb" "$dev_deb" "$emulator_deb" >"$work/lintian.log" 2>&1
status=$?
set -e
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings"

# --- manual pages --------------------------------------------------------------------------
step "manual pages"
for page in quendra-artifacts-uploader qtm-emulator; do
  gz=$stage/share/man/man1/$page.1.gz
  warnings=$(zcat "$gz" | groff -ww -z -man -Tutf8 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $page.1: $warnings"
  warnings=$(MANWIDTH=80 man --warnings -l "$gz" 2>&1 >"$work/$page.txt")
  [ -z "$warnings" ] || fail "man -l warns about $page.1: $warnings"
done
# The page says what --help says: every option the program lists is described.
for option in $(sed -n 's/^  \(--[a-z-]*\).*/\1/p' "$work/help.err"); do
  grep -q -- "^       $option" "$work/quendra-artifacts-uploader.txt" ||
    fail "the manual page does not describe $option"
done
# ...and its exit codes are the README's.
readme_codes=$(sed -n '/^## Exit codes/,/^## /s/^| \([0-9][0-9]*\) |.*/\1/p' README.md | sort -n | tr '\n' ' ')
page_codes=$(sed -n '/^EXIT STATUS/,/^[A-Z]/s/^       \([0-9][0-9]*\) .*/\1/p' \
  "$work/quendra-artifacts-uploader.txt" | sort -n | tr '\n' ' ')
[ "$readme_codes" = "$page_codes" ] ||
  fail "exit codes of the README ($readme_codes) and the manual page ($page_codes) differ"

# --- the Windows ZIP, when a Windows build is there (scripts/build-windows.sh makes one) -------
windows_build=${QA_WINDOWS_BUILD:-build-windows}
if [ -f "$windows_build/CMakeCache.txt" ]; then
  step "the Windows ZIP from $windows_build"
  (cd "$windows_build" && cpack -G ZIP -B "$work/zip" >"$work/cpack-zip.log" 2>&1) ||
    { cat "$work/cpack-zip.log"; fail "cpack -G ZIP in $windows_build"; }
  folder=quendra-artifacts-uploader-${version}-windows-x64
  listing=$(unzip -Z1 "$work/zip/$folder.zip" | sort | tr '\n' ' ')
  [ "$listing" = "$folder/ $folder/README.md $folder/quendra-artifacts-uploader.exe $folder/quendra-artifacts-uploader.txt " ] ||
    [ "$listing" = "$folder/README.md $folder/quendra-artifacts-uploader.exe $folder/quendra-artifacts-uploader.txt " ] ||
    fail "the ZIP holds: $listing"
  unzip -q "$work/zip/$folder.zip" -d "$work/zip"
  grep -q '^EXIT STATUS' "$work/zip/$folder/quendra-artifacts-uploader.txt" ||
    fail "the manual in the ZIP is not the rendered page"
  if [ -x /usr/lib/wine/wine64 ]; then
    export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quendra-windows-wine}
    export WINEDEBUG=-all WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
    /usr/lib/wine/wine64 "$work/zip/$folder/quendra-artifacts-uploader.exe" --help \
      >/dev/null 2>"$work/help-windows.err" || fail "the .exe of the ZIP: --help failed"
    grep -q -- '--stage string' "$work/help-windows.err" || fail "the .exe of the ZIP: no usage"
  fi
else
  step "no Windows build in $windows_build: the ZIP is not checked"
fi

step "passed"
