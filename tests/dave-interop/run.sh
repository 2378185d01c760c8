#!/bin/sh
# Interoperation of libvldave with an independent DAVE implementation.
# Usage: run.sh BUILD_DIR (the CMake build holding src/vldave/vldave_peer).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
[ -x "$build/src/vldave/vldave_peer" ] || { echo "vldave_peer not built in $build" >&2; exit 1; }
command -v node >/dev/null && command -v npm >/dev/null || { echo "node and npm are needed" >&2; exit 1; }
cd "$here"
npm ci --no-audit --no-fund --loglevel=error
exec timeout 300 node harness.js "$build"
