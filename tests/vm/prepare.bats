#!/usr/bin/env bats
# The background preparation: what it installs, its state file, its locks.

load helpers

# A PATH of the system's tools without sshfs, made once for the file.
setup_file() {
  local tools="$BATS_FILE_TMPDIR/tools"
  mkdir -p "$tools"
  ln -s /usr/bin/* "$tools"/
  rm -f "$tools/sshfs"
}

setup() {
  setup_home
  d="$HOME/.pexil/host"
  mkdir -p "$d" "$HOME/.local/bin"
  fill prepare.sh "$d/prepare" __FIX_CLAUDE__="$VM_DIR/fix-claude.sh" \
    __VIA_HOST__="$VM_DIR/via-host.sh" __PROC_STAMP__="$VM_DIR/proc-stamp.sh" \
    __RELEASES__:=https://127.0.0.1:9/claude-code-releases
  export CALLS="$BATS_TEST_TMPDIR/calls"
  # sudo, curl and mounts fail.
  export PATH="$BATS_TEST_TMPDIR/bin:$BATS_FILE_TMPDIR/tools"
  fake sudo 'echo "sudo $*" >>"$CALLS"; exit 1'
  fake curl 'exit 7'
  fake mountpoint 'exit 1'
}

fake_claude() {
  printf '#!/bin/bash\necho "claude $*" >>"%s"\n[ "$1" = --version ] && echo "2.0.1 (Claude Code)"\nexit 0\n' \
    "$CALLS" >"$HOME/.local/bin/claude"
  chmod +x "$HOME/.local/bin/claude"
}

@test "nothing to install: ok without the lock, then the update" {
  fake sshfs 'exit 0'
  fake_claude
  run bash "$d/prepare"
  [ "$status" -eq 0 ]
  [ "$(cat "$d/prepare.state")" = ok ]
  [ ! -e "$d/prepare.lock" ]
  grep -qx "claude update" "$CALLS"
  grep -q "后台更新 Claude Code（当前 2.0.1 (Claude Code)）" "$d/prepare.log"
  grep -q "Claude Code 更新检查完成：2.0.1 (Claude Code)" "$d/prepare.log"
}

@test "both missing and both failing: the state names both" {
  run bash "$d/prepare"
  [ "$status" -eq 0 ]
  [ "$(cat "$d/prepare.state")" = "fail:sshfs 没装上，Claude Code 没装上" ]
  grep -qx "sudo -n apt-get install -y sshfs" "$CALLS"
  grep -q "开始：要装 sshfs 和 Claude Code" "$d/prepare.log"
  grep -q "  现场：" "$d/prepare.log"
  ! grep -q "claude update" "$CALLS"
}

@test "a start command other than claude needs only sshfs" {
  printf 'codex --full-auto' >"$d/command"
  fake sudo 'echo "sudo $*" >>"$CALLS"; printf "#!/bin/sh\n" >"$(dirname "$0")/sshfs"; chmod +x "$(dirname "$0")/sshfs"'
  run bash "$d/prepare"
  [ "$(cat "$d/prepare.state")" = ok ]
  grep -q "sshfs 已安装" "$d/prepare.log"
  grep -q "完成" "$d/prepare.log"
}

@test "a second run while one installs exits at once, without the update" {
  fake_claude
  rm "$HOME/.local/bin/claude"
  exec 7>"$d/prepare.lock"
  flock -n 7
  printf 'installing:sshfs' >"$d/prepare.state"
  run bash "$d/prepare"
  exec 7>&-
  [ "$status" -eq 0 ]
  [ "$(cat "$d/prepare.state")" = "installing:sshfs" ]
  [ ! -e "$CALLS" ]
}

@test "a zero-size leftover version is cleared before the update; the linked one stays" {
  fake sshfs 'exit 0'
  v="$HOME/.local/share/claude/versions"
  mkdir -p "$v"
  : >"$v/1.0.0"
  printf '#!/bin/bash\n[ "$1" = --version ] && echo 2.0.0\nexit 0\n' >"$v/2.0.0"
  chmod +x "$v/2.0.0"
  ln -s "$v/2.0.0" "$HOME/.local/bin/claude"
  run bash "$d/prepare"
  [ ! -e "$v/1.0.0" ]
  [ -s "$v/2.0.0" ]
  [ "$(cat "$d/prepare.state")" = ok ]
}

@test "a run records its own stamp while it runs and removes it at its end" {
  fake sshfs 'exit 0'
  # The update (run under timeout) notes the record and the process that runs prepare.
  seen="$BATS_TEST_TMPDIR/seen"
  printf '#!/bin/bash\nif [ "$1" = update ]; then cat %q/prepare.run.* >%q; ps -o ppid= -p "$PPID" | tr -d " " >>%q; fi\nexit 0\n' \
    "$d" "$seen" "$seen" >"$HOME/.local/bin/claude"
  chmod +x "$HOME/.local/bin/claude"
  run bash "$d/prepare"
  [ "$status" -eq 0 ]
  read -r pid started <"$seen"
  [ "$pid" = "$(sed -n 2p "$seen")" ]
  [ -n "$started" ]
  [ -z "$(find "$d" -name 'prepare.run.*')" ]
}
