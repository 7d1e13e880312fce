#!/usr/bin/env bash
# Builds velgrin for 64-bit Windows with MinGW-w64 against the CPython 3.10
# headers (warnings are errors), links it against an import library for
# python310.dll made from the C API entries the objects use, checks that the
# module imports nothing but python310.dll and Windows system DLLs, and runs
# the platform layer's test program under Wine. Installs the Debian packages
# it needs when they are missing. Exits non-zero on any failure.
# Leaves velgrin.cp310-win_amd64.pyd in build/windows/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
cross=x86_64-w64-mingw32

need=()
command -v $cross-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v $cross-dlltool >/dev/null || need+=(binutils-mingw-w64-x86-64)
command -v wine >/dev/null || need+=(wine64)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  echo "installing ${need[*]}" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >&2
fi

out=build/windows
rm -rf "$out"
mkdir -p "$out/include" "$out/obj"
# The interpreter's headers, with this project's pyconfig.h for the target
# in place of the build machine's.
python=$(scripts/find-python.sh 3.10)
headers=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
cp -r "$headers"/. "$out/include/"
cp scripts/windows/pyconfig.h "$out/include/pyconfig.h"

cxx=($cross-g++-posix -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Wconversion -Wshadow -Werror)
sources=$(sed -n '/python_add_library(velgrin/,/)/p' CMakeLists.txt | grep -o 'src/[a-z_]*\.cpp')
for source in $sources; do
  "${cxx[@]}" -I"$out/include" -Isrc -c "$source" -o "$out/obj/$(basename "$source" .cpp).o"
done

# The import library: every C API entry the objects refer to, and nothing
# else, so that the list cannot fall behind the code. Data (exception
# types, type objects, the singletons) is marked as such.
{
  echo "LIBRARY python310.dll"
  echo "EXPORTS"
  $cross-nm -u "$out"/obj/*.o | sed -n 's/^ *U __imp_\(_\{0,1\}Py[A-Za-z0-9_]*\)$/\1/p' | sort -u |
    sed -E 's/^(PyExc_[A-Za-z]+|_Py_[A-Za-z]+Struct|Py[A-Za-z]*_Type)$/\1 DATA/'
} > "$out/python310.def"
$cross-dlltool -d "$out/python310.def" -D python310.dll -l "$out/libpython310.a"

module="$out/velgrin.cp310-win_amd64.pyd"
$cross-g++-posix -shared -o "$module" "$out"/obj/*.o -L"$out" -lpython310 \
  -static -static-libgcc -static-libstdc++
echo "built $module with $(grep -c '^ *[A-Za-z_]' "$out/python310.def") C API entries" >&2

# Only the interpreter and Windows' own DLLs may be needed at run time: the
# C++ runtime and the threads library are inside the module.
headers_of_module=$($cross-objdump -p "$module")
imports=$(echo "$headers_of_module" | sed -n 's/^\s*DLL Name: //p')
echo "imports: $(echo $imports)" >&2
bad=$(echo "$imports" | grep -viE '^(python310\.dll|kernel32\.dll|msvcrt\.dll|user32\.dll|advapi32\.dll|api-ms-win-[a-z0-9-]+\.dll)$' || true)
if [ -n "$bad" ]; then echo "the module needs DLLs that Windows does not have: $bad" >&2; exit 1; fi
echo "$imports" | grep -qix 'python310.dll' || { echo "the module does not import python310.dll" >&2; exit 1; }
exports=$(echo "$headers_of_module" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p')
[ "$exports" = PyInit_velgrin ] || { echo "the module must export PyInit_velgrin alone, not: $exports" >&2; exit 1; }

# The platform layer alone, under Wine.
test_exe="$out/platform_test.exe"
"${cxx[@]}" -Isrc tests/windows/platform_test.cpp src/platform.cpp -static -o "$test_exe"
export WINEPREFIX="$repo/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wine "$test_exe" </dev/null
