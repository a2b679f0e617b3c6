#!/bin/bash
# SFTP through the bridge's server against OpenSSH's own sftp-server behind sshd, both on
# loopback, in one run: 1 GiB get and put, and listing a 10,000-entry folder. Prints times
# and ratios (OpenSSH's time / ours: above 1.0 means ours is faster).
# Usage: bench/hostx_sftp.sh [build] [size_mib]
set -euo pipefail
BUILD=${1:-build}
MIB=${2:-1024}
SERVE=$(realpath "$BUILD/tests/hostx/hostx_serve")
W=$(mktemp -d /tmp/hostx-bench-XXXXXX)
cleanup() { [ -n "${PS:-}" ] && kill "$PS" 2>/dev/null; [ -n "${PD:-}" ] && kill "$PD" 2>/dev/null; rm -rf "$W"; }
trap cleanup EXIT

mkdir -p "$W/ours" "$W/sshd"
"$SERVE" "$W/ours" & PS=$!
while [ ! -s "$W/ours/port" ]; do sleep 0.1; done
OURS_PORT=$(cat "$W/ours/port")

# The reference: sshd with the same client key, sftp-server as its subsystem.
ssh-keygen -q -t ed25519 -N '' -f "$W/sshd/host" >/dev/null
ssh-keygen -y -f "$W/ours/client_key" > "$W/sshd/authorized_keys"
REF_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$W/sshd/config" <<CFG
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
# sshd refuses to start without its privilege separation folder.
[ -d /run/sshd ] || { [ "$(id -u)" = 0 ] && mkdir -p -m 0755 /run/sshd; }
/usr/sbin/sshd -D -f "$W/sshd/config" -E "$W/sshd/log" & PD=$!
echo "[127.0.0.1]:$REF_PORT $(cat "$W/sshd/host.pub")" >> "$W/ours/known_hosts"
for i in $(seq 50); do ssh-keyscan -p "$REF_PORT" 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done

head -c "$((MIB * 1048576))" /dev/urandom > "$W/data.bin"
mkdir -p "$W/many"
(cd "$W/many" && seq -f 'entry-%05g' 10000 | xargs touch)

SFTP_OPTS=(-F /dev/null -i "$W/ours/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
           -o UserKnownHostsFile="$W/ours/known_hosts" -o StrictHostKeyChecking=yes)
run() {  # port batch → seconds
  local port=$1 batch=$2 t0 t1
  # Written-back first: the last run's (or the test file's) dirty pages must not slow this one.
  sync
  t0=$(date +%s.%N)
  sftp "${SFTP_OPTS[@]}" -P "$port" -b - "$USER@127.0.0.1" <<< "$batch" > /dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
line() {  # name ours ref
  printf '%-22s ours %7.2f s   openssh %7.2f s   ratio %5.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"
}
USER=${USER:-$(id -un)}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# Connection and login alone, the floor under every line below.
o=$(run "$OURS_PORT" "pwd")
r=$(run "$REF_PORT" "pwd")
line "connect only" "$o" "$r"
rm -f "$W/got.bin"
o=$(run "$OURS_PORT" "get $W/data.bin $W/got.bin"); rm -f "$W/got.bin"
r=$(run "$REF_PORT" "get $W/data.bin $W/got.bin"); rm -f "$W/got.bin"
line "get ${MIB} MiB" "$o" "$r"
o=$(run "$OURS_PORT" "put $W/data.bin $W/put-ours.bin")
r=$(run "$REF_PORT" "put $W/data.bin $W/put-ref.bin")
cmp "$W/data.bin" "$W/put-ours.bin"
line "put ${MIB} MiB" "$o" "$r"
o=$(run "$OURS_PORT" "ls -l $W/many")
r=$(run "$REF_PORT" "ls -l $W/many")
line "list 10000 entries" "$o" "$r"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
