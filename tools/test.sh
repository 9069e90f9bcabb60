#!/usr/bin/env bash
# Sets the machine up, installs quenvale into a private library and runs the
# whole test suite. Ends with "N passed, N failed"; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

# The library compiles as two units (src/Makevars); make builds them side by
# side unless MAKEFLAGS already says otherwise.
export MAKEFLAGS="${MAKEFLAGS:--j2}"

lib="$(mktemp -d)"
trap 'rm -rf "$lib"' EXIT
R CMD INSTALL --no-multiarch --library="$lib" . >"$lib/install.log" 2>&1 || {
  cat "$lib/install.log"
  echo "0 passed, 1 failed"
  exit 1
}

QUENVALE_LIB="$lib" Rscript tools/run-tests.R
