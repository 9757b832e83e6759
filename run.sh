#!/usr/bin/env bash
# Builds the server and runs it on 127.0.0.1 against a local gateway
# simulator, until Ctrl-C. The simulator's traffic goes to build/gwsim.log;
# the server's log view is mirrored here.
#
#   ./run.sh        one server
#   ./run.sh two    two servers on the one simulated gateway; the second
#                   listens on the next port and its log view goes to
#                   build/msgsvr2.log
set -euo pipefail
cd "$(dirname "$0")"

gateway_port=${GATEWAY_PORT:-6011}
listen_port=${LISTEN_PORT:-12571}
second_port=$((listen_port + 1))
servers=1
case "${1:-}" in
  "") ;;
  two) servers=2 ;;
  *) echo "usage: $0 [two]" >&2; exit 2 ;;
esac

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target msgsvr gwsim_main msgclient

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

build/bin/gwsim --port "$gateway_port" >build/gwsim.log 2>&1 &
pids+=($!)

# The server tries its gateway once at start-up: wait until the simulator listens.
for _ in $(seq 1 50); do
  grep -q listening build/gwsim.log 2>/dev/null && break
  sleep 0.1
done

# Settings: ignored item, server ID, sequence number, listen address, second
# address, listen port, host window (none here), gateway host, gateway port.
if ((servers == 2)); then
  build/bin/msgsvr "x,DEMO2,2,127.0.0.1,,$second_port,0,127.0.0.1,$gateway_port" \
    >build/msgsvr2.log 2>&1 &
  pids+=($!)
  cat <<TXT
Gateway simulator on 127.0.0.1:$gateway_port (traffic: tail -f build/gwsim.log).
Server 1 listens on 127.0.0.1:$listen_port (log view below), server 2 on
127.0.0.1:$second_port (log view: tail -f build/msgsvr2.log). In other terminals try:
  build/bin/msgclient --port $listen_port --user alice --wait 60
  build/bin/msgclient --port $second_port --user bob --to alice --text hello
  build/bin/msgclient --port $second_port --user bob --to alice --text hi --chat yes
bob's message and chat go from server 2 through the gateway to alice on server 1.
Logs: build/bin/Log/System/. Ctrl-C stops all three.
TXT
else
  cat <<TXT
Gateway simulator on 127.0.0.1:$gateway_port (traffic: tail -f build/gwsim.log).
Server listening for clients on 127.0.0.1:$listen_port. In another terminal try:
  build/bin/msgclient --port $listen_port --user alice --wait 30
  build/bin/msgclient --port $listen_port --user bob --to alice --text hello
Logs: build/bin/Log/System/. Ctrl-C stops both.
TXT
fi
build/bin/msgsvr "x,DEMO,1,127.0.0.1,,$listen_port,0,127.0.0.1,$gateway_port"
