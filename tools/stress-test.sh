#!/usr/bin/env bash
# `make test` several times in a row (three unless told) while stress-ng keeps twice as many CPU
# workers busy as the machine has cores (STRESS_CPU_WORKERS says otherwise): a test that depends
# on timing fails here. Run it before landing work.
#   tools/stress-test.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=${1:-3}
workers=${STRESS_CPU_WORKERS:-$((2 * $(nproc)))}

"$root/tools/install-deps.sh"
stress-ng --cpu "$workers" --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true' EXIT

for ((run = 1; run <= runs; run++)); do
  echo "stress-test: make test, run $run of $runs, under stress-ng --cpu $workers"
  started=$SECONDS
  if ! make -C "$root" test; then
    echo "stress-test: run $run failed"
    exit 1
  fi
  echo "stress-test: run $run passed in $((SECONDS - started)) s"
done
echo "stress-test: $runs runs passed"
