#!/usr/bin/env bash
# Builds the server and runs it on 127.0.0.1 against a local gateway
# simulator, until Ctrl-C. The simulator's traffic goes to build/gwsim.log;
# the server's log view is mirrored here.
set -euo pipefail
cd "$(dirname "$0")"

gateway_port=${GATEWAY_PORT:-6011}
listen_port=${LISTEN_PORT:-12571}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target msgsvr gwsim_main msgclient

build/bin/gwsim --port "$gateway_port" >build/gwsim.log 2>&1 &
gateway=$!
trap 'kill "$gateway" 2>/dev/null || true' EXIT

# The server tries its gateway once at start-up: wait until the simulator listens.
for _ in $(seq 1 50); do
  grep -q listening build/gwsim.log 2>/dev/null && break
  sleep 0.1
done

cat <<TXT
Gateway simulator on 127.0.0.1:$gateway_port (traffic: tail -f build/gwsim.log).
Server listening for clients on 127.0.0.1:$listen_port. In another terminal try:
  build/bin/msgclient --port $listen_port --user alice --wait 30
  build/bin/msgclient --port $listen_port --user bob --to alice --text hello
Logs: build/bin/Log/System/. Ctrl-C stops both.
TXT
# Settings: ignored item, server ID, sequence number, listen address, second
# address, listen port, host window (none here), gateway host, gateway port.
build/bin/msgsvr "x,DEMO,1,127.0.0.1,,$listen_port,0,127.0.0.1,$gateway_port"
