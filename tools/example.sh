#!/usr/bin/env bash
# Sets the machine up, builds quenvale with its vignette and installs it into
# the library that install.packages() uses, then fits the soybean and wheat
# trials of the README: each fit with its verdict, a table of the genotypes,
# the predictions of cells never grown and the paths of the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

bash tools/setup.sh

# The library compiles as two units (src/Makevars); make builds them side by
# side unless MAKEFLAGS already says otherwise.
export MAKEFLAGS="${MAKEFLAGS:--j2}"

# The first library on .libPaths(), as install.packages() uses it; when
# that is not writable, the personal library install.packages() offers.
lib="$(Rscript -e 'lib <- .libPaths()[1L]
if (file.access(lib, 2L) != 0L) {
  lib <- Sys.getenv("R_LIBS_USER")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
}
cat(normalizePath(lib))')"

build_dir="$(mktemp -d)"
trap 'rm -rf "$build_dir"' EXIT

# R CMD build installs the package once to render the vignette, whose
# results are knitted ahead of time (tools/precompute-vignette.R).
echo "Building quenvale and its vignette (R CMD build) ..."
start=$SECONDS
(cd "$build_dir" && R CMD build --no-manual "$repo") >"$build_dir/build.log" 2>&1 || {
  cat "$build_dir/build.log"
  exit 1
}
tarball="$(ls "$build_dir"/quenvale_*.tar.gz)"
echo "Built $(basename "$tarball") in $((SECONDS - start)) s."

R CMD INSTALL --no-multiarch --library="$lib" "$tarball" >"$build_dir/install.log" 2>&1 || {
  cat "$build_dir/install.log"
  exit 1
}
echo "Installed quenvale into $lib; in R, vignette(\"quenvale\") opens the walk-through."

Rscript tools/example.R
