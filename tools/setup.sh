#!/usr/bin/env bash
# Installs everything quenvale needs to build, check and run its examples and tests.
# Safe to run again: it only installs what is missing.
set -euo pipefail

debian_packages=(
  r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-withr
  r-cran-posterior r-cran-loo r-cran-coda
  r-cran-future r-cran-future.apply r-cran-progressr r-cran-ggplot2
  r-cran-ggrepel r-cran-knitr r-cran-rmarkdown pandoc
  r-cran-callr r-cran-processx r-cran-matrixstats
  r-cran-future.batchtools r-cran-batchtools
)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# agridat (the soybean trial of the README example) is on CRAN only.
Rscript -e 'if (!requireNamespace("agridat", quietly = TRUE)) {
  lib <- .libPaths()[1]
  install.packages("agridat", lib = lib, repos = "https://cloud.r-project.org")
  if (!requireNamespace("agridat", quietly = TRUE)) stop("could not install agridat")
}'
