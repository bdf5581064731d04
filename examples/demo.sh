#!/usr/bin/env bash
# The demo: switch and revert a sample topology on the local simulator, and check that the revert
# restores it. Usage: examples/demo.sh <build-dir>   (./run demo builds first and calls this)
set -euo pipefail
BUILD=$(cd "${1:?usage: examples/demo.sh <build-dir>}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/bin
WORK=$(mktemp -d "${TMPDIR:-/tmp}/dm-demo.XXXXXX")
SIM_PID=""

stop_simulator() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
}
trap stop_simulator EXIT

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

step "Starting dm-armsim on a free port (work folder $WORK)"
"$BIN/dm-armsim" --topology "$ROOT/examples/topology.json" --port 0 --port-file "$WORK/port" \
  --cert-dir "$WORK/certs" --lro-delay-ms 20 >"$WORK/armsim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 1 100); do
  [ -s "$WORK/port" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/armsim.log" >&2; echo "demo: dm-armsim did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$WORK/port" ] || { echo "demo: dm-armsim did not report its port" >&2; exit 1; }
URL="https://127.0.0.1:$(cat "$WORK/port")"
CA="$WORK/certs/ca.pem"
echo "simulator at $URL"

# The sample input names the environment variables that hold the secrets; the simulator knows these.
export DM_SECRET_APP1=demo-secret-app1 DM_SECRET_CONTROLLER=demo-secret-controller
export DM_CONTROLLER_CID=demo-controller-cid
cp "$ROOT/examples/accounts.yaml" "$WORK/accounts.yaml"
cd "$WORK"
# The options every command takes after its name: dm-switch COMMAND OPTIONS.
OPTIONS=(--input accounts.yaml --arm-endpoint "$URL" --authority-host "$URL" --ca-file "$CA" --controller "$URL/v2/api")

"$BIN/dm-topology" fetch "$URL" "$CA" before.json

step "dm-switch plan: what a switch would do (dry run: nothing changes, no state is written)"
"$BIN/dm-switch" plan "${OPTIONS[@]}"
"$BIN/dm-topology" fetch "$URL" "$CA" after-plan.json
"$BIN/dm-topology" diff before.json after-plan.json >/dev/null || { echo "demo: the plan changed the cloud" >&2; exit 1; }
echo "(the cloud is unchanged after the plan)"

step "dm-switch switch"
status=0
"$BIN/dm-switch" switch --yes "${OPTIONS[@]}" || status=$?
[ "$status" -le 2 ] || { echo "demo: the switch stopped (status $status)" >&2; exit 1; }
"$BIN/dm-topology" fetch "$URL" "$CA" after-switch.json

step "What the switch changed in the cloud"
"$BIN/dm-topology" diff before.json after-switch.json || true

step "dm-switch status"
"$BIN/dm-switch" status "${OPTIONS[@]}"

step "dm-switch revert"
status=0
"$BIN/dm-switch" revert --yes "${OPTIONS[@]}" || status=$?
[ "$status" -le 2 ] || { echo "demo: the revert stopped (status $status)" >&2; exit 1; }
"$BIN/dm-topology" fetch "$URL" "$CA" after-revert.json

step "Comparing the cloud after the revert with the cloud before the switch"
if "$BIN/dm-topology" diff before.json after-revert.json; then
  echo "RESTORED: the cloud after the revert equals the cloud before the switch."
  echo "(logs: $WORK/output/log/dm.log; undo state: $WORK/output/state)"
else
  echo "NOT RESTORED: the differences are listed above." >&2
  exit 1
fi
