#!/usr/bin/env bash
# Runs the SDK conformance test (sdk.test.js) with node's test runner:
#   run.sh <bin-dir> <work-dir>
# installs the pinned packages into <work-dir> (npm ci, again only when the lock file changed), has dm-armsim
# make its certificate authority there, and hands it to Node through NODE_EXTRA_CA_CERTS.
set -euo pipefail
SRC=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:?usage: run.sh <bin-dir> <work-dir>}" && pwd)
WORK=${2:?usage: run.sh <bin-dir> <work-dir>}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

if [ ! -d "$WORK/node_modules" ] || ! cmp -s "$SRC/package-lock.json" "$WORK/package-lock.json"; then
  cp "$SRC/package.json" "$SRC/package-lock.json" "$WORK/"
  (cd "$WORK" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
fi

CERTS="$WORK/certs"
if [ ! -s "$CERTS/ca.pem" ]; then
  # dm-armsim makes the authority and server certificate in --cert-dir when it starts.
  rm -f "$WORK/certs.port"
  "$BIN/dm-armsim" --topology "$SRC/../../examples/topology.json" --port 0 --port-file "$WORK/certs.port" \
    --cert-dir "$CERTS" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do [ -s "$WORK/certs.port" ] && break; sleep 0.05; done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -s "$CERTS/ca.pem" ] || { echo "run.sh: dm-armsim made no certificate authority in $CERTS" >&2; exit 1; }
fi

export NODE_PATH="$WORK/node_modules" NODE_EXTRA_CA_CERTS="$CERTS/ca.pem"
export DM_ARMSIM="$BIN/dm-armsim" DM_SWITCH="$BIN/dm-switch" DM_CERT_DIR="$CERTS"
export DM_EXAMPLES=$(cd "$SRC/../../examples" && pwd)
exec node --test "$SRC/sdk.test.js"
