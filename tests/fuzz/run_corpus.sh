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
# Full-length inputs from the start (-len_control=0): a short run would
# otherwise stay with scripts of two or three records.
exec "$fuzzer" -runs="$runs" -seed=1 -timeout=20 -len_control=0 -max_len=256 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/new" "$corpus"
