#!/usr/bin/env bash
# Times a clean install of quenvale, as a first run does it: the committed
# tree is cloned into a temporary directory (nothing compiled yet) and
# installed into a temporary library, once with make one job at a time and
# once with MAKEFLAGS=-j2 as tools/test.sh and tools/example.sh set it.
# Prints wall and CPU (user + system) seconds and the load before and after
# each install: on a shared machine the wall time follows the load, the CPU
# time does not. Run by hand from the repository root:
#   bash bench/install-time.sh
set -euo pipefail
repo="$(pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for jobs in 1 2; do
  git clone -q "$repo" "$work/src-$jobs"
  mkdir "$work/lib-$jobs"
  load_before="$(cut -d' ' -f1 /proc/loadavg)"
  (cd "$work/src-$jobs" &&
     MAKEFLAGS="-j$jobs" /usr/bin/time -f "%e %U %S" -o "$work/time-$jobs" \
       R CMD INSTALL --no-multiarch --library="$work/lib-$jobs" . \
       >"$work/install-$jobs.log" 2>&1)
  load_after="$(cut -d' ' -f1 /proc/loadavg)"
  read -r wall user sys <"$work/time-$jobs"
  awk -v j="$jobs" -v w="$wall" -v u="$user" -v s="$sys" \
      -v a="$load_before" -v b="$load_after" 'BEGIN {
    printf "make -j%s: %.0f s wall, %.0f s CPU (user %.0f, system %.0f), load %s -> %s\n",
           j, w, u + s, u, s, a, b }'
done
