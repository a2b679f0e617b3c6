#!/bin/bash
# SFTP through the bridge's server against OpenSSH's own sftp-server, on loopback, in one run,
# over one SSH layer and over two:
#   one layer:  sftp → our server (hostx_serve)          | sftp → sshd + sftp-server
#   two layers: sftp → the machine's sshd (sim/machine/sshd-rig) → forwarded back over a login
#               to it → our server (hostx_serve --machine, as the bridge serves a machine)
#                                                        | the same sshd → `ssh -R` → sshd + sftp-server
# Each round times, against each server, a connection alone (`pwd`), get and put of one file
# and `ls -l` of a 10,000-entry folder; the transfers and the listing are reported net of that
# round's connection time. Rounds alternate which server goes first. Prints the medians and the
# median of the per-round ratios (OpenSSH's time / ours: above 1.0 means ours is faster).
# Usage: bench/hostx_sftp.sh [build] [size_mib] [rounds]
set -euo pipefail
BUILD=${1:-build}
MIB=${2:-1024}
ROUNDS=${3:-3}
SRC=$(cd "$(dirname "$0")/.." && pwd)
SERVE=$(realpath "$BUILD/tests/hostx/hostx_serve")
W=$(mktemp -d /tmp/hostx-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
wait_file() { for _ in $(seq 300); do [ -s "$1" ] && return 0; sleep 0.1; done; return 1; }
USER=${USER:-$(id -un)}

mkdir -p "$W/one" "$W/two" "$W/sshd" "$W/rig" "$W/data"
# Our server, one layer.
"$SERVE" "$W/one" & PIDS+=($!)
wait_file "$W/one/port"

# The reference: sshd with sftp-server as its subsystem, the same client key as ours.
ssh-keygen -q -t ed25519 -N '' -f "$W/sshd/host" >/dev/null
ssh-keygen -y -f "$W/one/client_key" >"$W/sshd/authorized_keys"
REF_PORT=$(free_port)
cat >"$W/sshd/config" <<CFG
ListenAddress 127.0.0.1
Port $REF_PORT
HostKey $W/sshd/host
AuthorizedKeysFile $W/sshd/authorized_keys
PidFile $W/sshd/pid
StrictModes no
UsePAM no
PasswordAuthentication no
Subsystem sftp /usr/lib/openssh/sftp-server
# sshd starts sftp-server through the user's shell; bash run by sshd reads ~/.bashrc unless
# it is a nested shell, and a heavy one (seconds here) would be counted against OpenSSH.
SetEnv SHLVL=1
CFG
[ -d /run/sshd ] || { [ "$(id -u)" = 0 ] && mkdir -p -m 0755 /run/sshd; }
/usr/sbin/sshd -D -f "$W/sshd/config" -E "$W/sshd/log" & PIDS+=($!)
wait_port "$REF_PORT"

# The machine: its sshd, a login key for `ssh -R`, and our server logged in to it.
RIG_PORT=$(free_port)
PASSWORD=bench-$RANDOM$RANDOM
"$SRC/sim/machine/sshd-rig" "$W/rig" "$RIG_PORT" "$PASSWORD" 2>"$W/rig.log" & PIDS+=($!)
wait_port "$RIG_PORT"
mkdir -p "$W/rig/home/.ssh"
cp "$W/sshd/authorized_keys" "$W/rig/home/.ssh/authorized_keys"
PEXIL_DATA_DIR="$W/two" "$SERVE" "$W/two" --machine "$RIG_PORT" "$PASSWORD" 2>"$W/two.log" & PIDS+=($!)
wait_file "$W/two/port"
REF2_PORT=$(free_port)
ssh -F /dev/null -N -i "$W/one/client_key" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ExitOnForwardFailure=yes \
  -p "$RIG_PORT" -R "127.0.0.1:$REF2_PORT:127.0.0.1:$REF_PORT" vmuser@127.0.0.1 & PIDS+=($!)
wait_port "$REF2_PORT"

{
  cat "$W/one/known_hosts" "$W/two/known_hosts"
  echo "[127.0.0.1]:$REF_PORT $(cat "$W/sshd/host.pub")"
  echo "[127.0.0.1]:$REF2_PORT $(cat "$W/sshd/host.pub")"
} >"$W/known_hosts"

head -c "$((MIB * 1048576))" /dev/urandom >"$W/data/data.bin"
mkdir -p "$W/data/many"
(cd "$W/data/many" && seq -f 'entry-%05g' 10000 | xargs touch)

SFTP_OPTS=(-F /dev/null -o IdentitiesOnly=yes -o BatchMode=yes
  -o UserKnownHostsFile="$W/known_hosts" -o StrictHostKeyChecking=yes)
# The login key for a port: each of our servers made its own, OpenSSH's accept the first one's.
key_for() { if [ "$1" = "$(cat "$W/two/port")" ]; then echo "$W/two/client_key"; else echo "$W/one/client_key"; fi; }
run() { # port batch → seconds
  local port=$1 batch=$2 t0 t1 key
  key=$(key_for "$port")
  # Written back first: the last run's dirty pages must not slow this one.
  sync
  t0=$(date +%s.%N)
  sftp "${SFTP_OPTS[@]}" -i "$key" -P "$port" -b - "$USER@127.0.0.1" <<<"$batch" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
# One server's round: "connect get put list" seconds, the last three net of the connection.
round() { # port tag
  local c g p l
  c=$(run "$1" "pwd")
  g=$(run "$1" "get $W/data/data.bin $W/got-$2.bin")
  rm -f "$W/got-$2.bin"
  p=$(run "$1" "put $W/data/data.bin $W/put-$2.bin")
  cmp "$W/data/data.bin" "$W/put-$2.bin"
  rm -f "$W/put-$2.bin"
  l=$(run "$1" "ls -l $W/data/many")
  echo "$c $(echo "$g - $c" | bc -l) $(echo "$p - $c" | bc -l) $(echo "$l - $c" | bc -l)"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$W/times"
for r in $(seq "$ROUNDS"); do
  for layer in one two; do
    if [ "$layer" = one ]; then ours=$(cat "$W/one/port") ref=$REF_PORT; else ours=$(cat "$W/two/port") ref=$REF2_PORT; fi
    # Alternate which server goes first.
    if [ $((r % 2)) -eq 1 ]; then
      o=$(round "$ours" ours); f=$(round "$ref" ref)
    else
      f=$(round "$ref" ref); o=$(round "$ours" ours)
    fi
    echo "$layer $o $f" >>"$W/times"
  done
done
python3 - "$W/times" "$MIB" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
ops = ["connect", f"get {sys.argv[2]} MiB", f"put {sys.argv[2]} MiB", "list 10000 (net)"]
for layer, title in (("one", "one SSH layer"), ("two", "two SSH layers (ssh -R)")):
    mine = [r for r in rows if r[0] == layer]
    print(f"{title}, {len(mine)} rounds:")
    for i, op in enumerate(ops):
        ours = [float(r[1 + i]) for r in mine]
        ref = [float(r[5 + i]) for r in mine]
        ratios = [f / o for o, f in zip(ours, ref) if o > 0]
        print(f"  {op:<18} ours {statistics.median(ours):7.3f} s   openssh {statistics.median(ref):7.3f} s"
              f"   ratio (median of rounds) {statistics.median(ratios):5.2f}   [{', '.join(f'{x:.2f}' for x in ratios)}]")
PY
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
