#!/usr/bin/env bash
# Runs the fuzz targets for longer than `make test` does, keeping each target's corpus between
# runs (in build/sanitize/tests/fuzz/<target>/corpus):
#   tools/fuzz.sh [seconds per target, default 600] [target…]
# Targets: record_reader mp4_timecode byte_range minisign update_manifest binary_workbook. An
# input that fails is written to build/sanitize/tests/fuzz/<target>/crashes/; run the target's
# executable on that file to see the report again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=${1:-600}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(record_reader mp4_timecode byte_range minisign update_manifest
  binary_workbook)

make -C "$root" fuzz
fuzz_dir="$root/${SANITIZE_DIR:-build/sanitize}/tests/fuzz"
for target in "${targets[@]}"; do
  echo "fuzz: $target for $seconds s"
  FUZZ_KEEP_CORPUS=1 "$root/tests/fuzz/fuzz.sh" "$target" "$fuzz_dir/fuzz_$target" \
    "$fuzz_dir/$target" -max_total_time="$seconds"
done
