#!/usr/bin/env bash
# Runs the fuzzer for a fixed number of inputs, starting from the committed
# corpus, with a fixed seed so a failure repeats. New inputs go to a scratch
# folder (the committed corpus is never written); a crashing input is saved
# in the work folder and its path printed.
#
#   run_corpus.sh FUZZER CORPUS WORKDIR RUNS
set -euo pipefail
fuzzer=$1 corpus=$2 work=$3 runs=$4

rm -rf "$work/new"
mkdir -p "$work/new"
exec "$fuzzer" -runs="$runs" -seed=1 -timeout=20 -max_len=1024 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/new" "$corpus"
