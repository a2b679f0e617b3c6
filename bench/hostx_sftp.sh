#!/bin/bash
# SFTP through the bridge's server against OpenSSH's own sftp-server, on loopback, in one run,
# over one SSH layer and over two:
#   one layer:  sftp → our server (hostx_serve)          | sftp → sshd + sftp-server
#   two layers: sftp → the machine's sshd (sim/machine/sshd-rig) → forwarded back over a login
#               to it → our server (hostx_serve --machine, as the bridge serves a machine)
#                                                        | the same sshd → `ssh -R` → sshd + sftp-server
# Each round times, against each server, a connection alone (`pwd`), get and put of one file
# and `ls -l` of a 10,000-entry folder; the transfers and the listing are reported net of that
# round's connection time. Every got and put file is compared with the original by its digest
# and every listing must name the 10,000 entries; a round where either server fails one of
# these is reported and gives no figure (the bench then ends 1). Rounds alternate which server
# goes first. Prints each round, the medians and the median, lowest and highest of the
# per-round ratios (OpenSSH's time / ours: above 1.0 means ours is faster).
# Usage: bench/hostx_sftp.sh [build] [size_mib] [rounds]
set -euo pipefail
BUILD=${1:-build}
MIB=${2:-1024}
ROUNDS=${3:-3}
SRC=$(cd "$(dirname "$0")/.." && pwd)
SERVE=$(realpath "$BUILD/tests/hostx/hostx_serve")
W=$(mktemp -d /tmp/hostx-bench-XXXXXX)
PIDS=()
RIG=
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  # The machine's unshare passes no plain termination on (it waits for its child): killed, it
  # takes the machine's every process with it.
  if [ -n "$RIG" ]; then kill -KILL "$RIG" 2>/dev/null || true; fi
  for p in "${PIDS[@]}" $RIG; do wait "$p" 2>/dev/null || true; done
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
"$SRC/sim/machine/sshd-rig" "$W/rig" "$RIG_PORT" "$PASSWORD" 2>"$W/rig.log" & RIG=$!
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
SUM=$(sha256sum <"$W/data/data.bin" | cut -d' ' -f1)
ENTRIES=10000
mkdir -p "$W/data/many"
(cd "$W/data/many" && seq -f 'entry-%05g' "$ENTRIES" | xargs touch)

SFTP_OPTS=(-F /dev/null -o IdentitiesOnly=yes -o BatchMode=yes
  -o UserKnownHostsFile="$W/known_hosts" -o StrictHostKeyChecking=yes)
# The login key for a port: each of our servers made its own, OpenSSH's accept the first one's.
key_for() { if [ "$1" = "$(cat "$W/two/port")" ]; then echo "$W/two/client_key"; else echo "$W/one/client_key"; fi; }
run() { # port batch → seconds, the client's output in $W/out; nothing when the client failed
  local port=$1 batch=$2 t0 t1 key
  key=$(key_for "$port")
  # Written back first: the last run's dirty pages must not slow this one.
  sync
  t0=$(date +%s.%N)
  sftp "${SFTP_OPTS[@]}" -i "$key" -P "$port" -b - "$USER@127.0.0.1" <<<"$batch" >"$W/out" 2>"$W/err" || {
    echo "sftp to port $port ($batch): $(tail -n 3 "$W/err")" >&2
    return 0
  }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
same_file() { # file → whether it is the original, by its digest
  local got
  got=$(sha256sum <"$1" 2>/dev/null | cut -d' ' -f1)
  rm -f "$1"
  [ "$got" = "$SUM" ] || { echo "$1: digest ${got:-none}, the original's $SUM" >&2; return 1; }
}
# One server's round: "connect get put list" seconds, the last three net of the connection, or
# "FAIL" when a step failed or moved the wrong bytes.
round() { # port tag
  local c g p l n
  c=$(run "$1" "pwd")
  g=$(run "$1" "get $W/data/data.bin $W/got-$2.bin")
  [ -n "$g" ] && same_file "$W/got-$2.bin" || g=
  p=$(run "$1" "put $W/data/data.bin $W/put-$2.bin")
  [ -n "$p" ] && same_file "$W/put-$2.bin" || p=
  l=$(run "$1" "ls -l $W/data/many")
  n=$(grep -c 'entry-[0-9]\{5\}$' "$W/out" || true)
  [ "$n" = "$ENTRIES" ] || { echo "port $1: the listing named ${n:-0} of $ENTRIES entries" >&2; l=; }
  if [ -z "$c" ] || [ -z "$g" ] || [ -z "$p" ] || [ -z "$l" ]; then echo FAIL; return; fi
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
    echo "round $r, $layer layer(s), seconds (connect, get, put, list): ours $o; openssh $f"
    echo "$layer $o $f" >>"$W/times"
  done
done
status=0
python3 - "$W/times" "$MIB" <<'PY' || status=1
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
ops = ["connect", f"get {sys.argv[2]} MiB (net)", f"put {sys.argv[2]} MiB (net)", "list 10000 (net)"]
failed = sum(1 for r in rows if "FAIL" in r)
if failed:
    print(f"{failed} of {len(rows)} rounds failed: no figures, no verdict")
    sys.exit(1)
for layer, title in (("one", "one SSH layer"), ("two", "two SSH layers (ssh -R)")):
    mine = [r for r in rows if r[0] == layer]
    print(f"{title}, {len(mine)} rounds:")
    for i, op in enumerate(ops):
        ours = [float(r[1 + i]) for r in mine]
        ref = [float(r[5 + i]) for r in mine]
        line = f"  {op:<20} ours {statistics.median(ours):7.3f} s   openssh {statistics.median(ref):7.3f} s"
        if min(ours + ref) <= 0:
            # The connection's own time varied more than the step took: no ratio to speak of.
            print(line + "   no ratio: a net time at or below zero (a larger size or folder is needed)")
            continue
        ratios = [f / o for o, f in zip(ours, ref)]
        print(line + f"   openssh/ours median {statistics.median(ratios):5.2f} (lowest {min(ratios):.2f},"
              f" highest {max(ratios):.2f})")
PY
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
