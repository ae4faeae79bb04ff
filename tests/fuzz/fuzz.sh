#!/usr/bin/env bash
# Runs one fuzz target on the seed corpus that make_seeds.py writes now:
#   fuzz.sh <target> <executable> <work folder> [libFuzzer options…]
# The corpus of earlier runs is dropped, so that a run is repeatable, unless FUZZ_KEEP_CORPUS=1.
# An input that fails is written to <work folder>/crashes/.
set -euo pipefail
target=$1 executable=$2 work=$3
shift 3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

rm -rf "$work/seeds"
[[ "${FUZZ_KEEP_CORPUS:-0}" == 1 ]] || rm -rf "$work/corpus"
mkdir -p "$work/corpus" "$work/crashes"
python3 "$here/make_seeds.py" "$target" "$work/seeds"
exec "$executable" -artifact_prefix="$work/crashes/" -timeout=60 -print_final_stats=1 "$@" \
  "$work/corpus" "$work/seeds"
