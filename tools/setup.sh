#!/usr/bin/env bash
# Installs everything quenvale needs to build, check and run its examples and tests.
# Safe to run again: it only installs what is missing.
set -euo pipefail

debian_packages=(
  r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-withr
  r-cran-posterior r-cran-loo r-cran-coda
  r-cran-future r-cran-future.apply r-cran-progressr r-cran-ggplot2
  r-cran-ggrepel r-cran-knitr r-cran-rmarkdown pandoc
  r-cran-callr r-cran-processx r-cran-matrixstats r-cran-parallelly
  r-cran-future.batchtools r-cran-batchtools r-cran-lme4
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

# agridat (the soybean trial of the README example and the vignette) is on
# CRAN only. It comes from the repositories this R is configured with
# (getOption("repos"); Debian's /etc/R/Rprofile.site sets a CRAN mirror),
# into the library install.packages() uses.
Rscript -e 'if (!requireNamespace("agridat", quietly = TRUE)) {
  repos <- getOption("repos")
  if (!length(repos) || all(is.na(repos) | repos %in% c("", "@CRAN@"))) {
    stop("agridat, the example trial, is installed from CRAN, but this R has ",
         "no CRAN mirror set (getOption(\"repos\")). Set one, for example ",
         "with chooseCRANmirror() in R or options(repos = c(CRAN = \"...\")) ",
         "in ~/.Rprofile, and run tools/setup.sh again.", call. = FALSE)
  }
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  }
  message("Installing agridat into ", lib, " from ",
          paste(repos, collapse = ", "))
  install.packages("agridat", lib = lib, quiet = TRUE)
  if (!requireNamespace("agridat", lib.loc = c(lib, .libPaths()),
                        quietly = TRUE)) {
    stop("could not install agridat from ", paste(repos, collapse = ", "),
         call. = FALSE)
  }
}'
