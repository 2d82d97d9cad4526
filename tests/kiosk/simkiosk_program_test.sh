#!/bin/sh
# The simkiosk program: the device appears, the control socket takes the demo's commands.
set -eu
simkiosk=$1
ctl=$2
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$dir"' EXIT
mkfifo "$dir/out"
"$simkiosk" --device "$dir/ttyKIOSK" --control "$dir/sock" > "$dir/out" &
pid=$!
read -r ready < "$dir/out"
[ "$ready" = "ready $dir/ttyKIOSK" ]
[ -c "$(readlink -f "$dir/ttyKIOSK")" ]
export PELLINDROW_SIMKIOSK_SOCKET="$dir/sock"
[ "$("$ctl" win 12)" = ok ]
"$ctl" status | grep -q 'points=12 enabled=0 behaviour=normal'
[ "$("$ctl" mode vanished)" = ok ]
[ ! -e "$dir/ttyKIOSK" ]
[ "$("$ctl" mode normal)" = ok ]
[ -c "$(readlink -f "$dir/ttyKIOSK")" ]
if "$ctl" mode nonsense > /dev/null; then exit 1; fi
echo "simkiosk program: ok"
