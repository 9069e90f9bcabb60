#!/usr/bin/env bash
# Sets the machine up, installs quenvale and fits the soybean trial of the
# README: prints the fit, its summary and its WAIC.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
R CMD INSTALL --no-multiarch . >/tmp/quenvale-install.log 2>&1 || {
  cat /tmp/quenvale-install.log
  exit 1
}
Rscript tools/example.R
