#!/usr/bin/env bash
# Builds the system and runs the bundled sample program: the 32-bit Windows
# program k32app.exe with its DLL k32dll.dll, lifted to C++, compiled into a
# game module and started by the launcher. Prints the program's output and
# exits with its exit code (42 when every check of the program holds).
# Extra arguments replace the program's default arguments "alpha beta".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TALVO_BUILD_DIR:-$root/build}
jobs=$(nproc)

bash "$root/scripts/install_deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target talvo_launch k32app_module_build >/dev/null

guests=$build/tests/guests
module=$build/runtime/k32app_module_lifted/libk32app_module.so
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(alpha beta)
# The emulated C: drive goes under the data folder; keep the sample's apart.
export XDG_DATA_HOME=${XDG_DATA_HOME:-$build/sample_data}

set +e
"$build/runtime/talvo_launch" --module "$module" --exe "$guests/k32app.exe" --game "$guests" \
  --dll k32dll.dll -- "${args[@]}"
rc=$?
set -e
echo "exit code: $rc" >&2
exit $rc
