#!/usr/bin/env bash
# ./run demo builds only DEMO_TARGETS: every program examples/demo.sh starts must be one of them, and each
# must be a target of the build. Usage: demo_targets_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
targets=$(sed -n 's/^DEMO_TARGETS=(\(.*\))$/\1/p' "$source_dir/run")
[ -n "$targets" ] || { echo "FAIL: no DEMO_TARGETS in run"; exit 1; }
used=$(grep -oE '\$BIN/[A-Za-z0-9_-]+' "$source_dir/examples/demo.sh" | sed 's|\$BIN/||' | sort -u)
status=0
for program in $used; do
  [[ " $targets " == *" $program "* ]] || { echo "FAIL: the demo runs $program, which ./run demo does not build"; status=1; }
done
known=$(cmake --build "$build_dir" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
for target in $targets; do
  grep -qx "$target" <<<"$known" || { echo "FAIL: DEMO_TARGETS names $target, not a target of the build"; status=1; }
done
[ $status -ne 0 ] || echo "demo targets: $targets"
exit $status
