#!/usr/bin/env bats
# The session launcher: stages, exit codes, mount point, and arguments kept end to end.

load helpers

setup() {
  setup_home
  fill_session
  d="$HOME/.pexil/host"
  mkdir -p "$d"
  touch "$d/config" "$d/identity"
  export CALLS="$BATS_TEST_TMPDIR/calls"
  # The host answers every script; no mounts exist; sshfs cannot reach the host.
  fake ssh 'echo "ssh $* cwd=$PEXIL_HOST_CWD" >>"$CALLS"; cat >/dev/null'
  fake mountpoint 'exit 1'
  fake sshfs 'echo "read: Connection reset by peer" >&2; exit 1'
  # A start program that shows where it runs and what it got.
  fake show 'printf "pwd=%s\n" "$PWD"; for a in "$@"; do printf "<%s>" "$a"; done; echo'
  unset DISPLAY
}

session() { bash "$BATS_TEST_TMPDIR/claude-session" "$@" </dev/null; }

@test "arguments keep spaces, quotes, \$, newlines and empty texts" {
  printf 'show --opt' >"$d/command"
  run session "$(enc 'C:\Users\me\my proj')" "$(enc '/C:/Users/me/my proj')" \
    "$(enc 'a  b')" "$(enc "it's \"q\"")" "$(enc '$HOME `id` $(id)')" "$(enc $'two\nlines\n')" "$(enc '')"
  [ "$status" -eq 0 ]
  hash=$(printf '%s' '/C:/Users/me/my proj' | md5sum | cut -c1-6)
  [[ "$output" == *"pwd=$HOME/HostProjects/my_proj-$hash"* ]]
  [[ "$output" == *$'<--opt><a  b><it\'s "q"><$HOME `id` $(id)><two\nlines\n><>'* ]]
  grep -q "ssh -F $d/config -- host-script cwd=C:\\\\Users\\\\me\\\\my proj" "$CALLS"
  [[ "$output" == *"没能把这个文件夹挂进虚拟机（read: Connection reset by peer ）"* ]]
}

@test "claude gets the session prompt after its own options, tips once, none with -p" {
  mkdir -p "$HOME/.local/bin"
  printf '#!/bin/bash\nfor a in "$@"; do printf "<%%s>" "$a"; done; echo; echo "env=$DISABLE_AUTOUPDATER"\n' \
    >"$HOME/.local/bin/claude"
  chmod +x "$HOME/.local/bin/claude"
  printf 'claude --model x' >"$d/command"
  run session "$(enc 'D:\w')" "$(enc /D:/w)" "$(enc -p)" "$(enc 'hi there')"
  [ "$status" -eq 0 ]
  [[ "$output" == *"<--model><x><--append-system-prompt><PEXIL host session: the user started you from the folder \`D:\\w\` on their own computer (the host, Windows). That folder is NOT mounted"*"written in PowerShell;"*"><-p><hi there>"* ]]
  [[ "$output" == *"env=1"* ]]
  [[ "$output" != *"小贴士"* ]]
  [ ! -e "$d/tips_seen" ]

  run session "$(enc 'D:\w')" "$(enc /D:/w)"
  [[ "$output" == *"──── PEXIL 本机执行CC 小贴士 ────"*"这台电脑上注册了 claude / cc，"* ]]
  [ -s "$d/tips_seen" ]
  run session "$(enc 'D:\w')" "$(enc /D:/w)"
  [[ "$output" != *"小贴士"* ]]
}

@test "the start command's exit status is the launcher's" {
  printf 'false' >"$d/command"
  run session "$(enc 'C:\')" "$(enc /C:/)"
  [ "$status" -eq 1 ]
  grep -q "结束：退出码 1" "$d/session.log"
}

@test "a drive root mounts as C-<hash>; check mode passes each stage and starts nothing" {
  printf 'show' >"$d/command"
  run session --check "$(enc 'C:\')" "$(enc /C:/)"
  [ "$status" -eq 0 ]
  hash=$(printf '%s' /C:/ | md5sum | cut -c1-6)
  [ -d "$HOME/HostProjects/C-$hash" ]
  [[ "$output" == *"PEXIL 检查：C:\\"* ]]
  [[ "$output" == *"  ✓ 本机执行配置在"* ]]
  [[ "$output" == *"  ✓ 启动命令：show（$BATS_TEST_TMPDIR/bin/show）"* ]]
  [[ "${lines[-1]}" == "全部正常。" ]]
  [[ "$output" != *pwd=* ]]
}

@test "stage failures exit with their codes and messages" {
  run session "$(enc 'C:\')"
  [ "$status" -eq 80 ]
  [[ "$output" == *"PEXIL [虚拟机·参数] 参数不对"* ]]
  run session "x!!!" "$(enc /C:/)"
  [ "$status" -eq 80 ]
  [[ "$output" == *"参数解码失败"* ]]
  run session "$(enc a)" "$(enc b)" "not-encoded"
  [ "$status" -eq 80 ]

  printf 'no-such-program' >"$d/command"
  run session --check "$(enc 'C:\')" "$(enc /C:/)"
  [ "$status" -eq 84 ]
  [[ "$output" == *"虚拟机里找不到 no-such-program"* ]]
  run session "$(enc 'C:\')" "$(enc /C:/)"
  [ "$status" -eq 84 ]
  [[ "$output" == *"虚拟机里找不到命令 no-such-program"* ]]

  fake ssh 'echo "Connection refused"; echo "second line"; exit 255'
  run session "$(enc 'C:\')" "$(enc /C:/)"
  [ "$status" -eq 82 ]
  [[ "$output" == *"PEXIL [虚拟机·连回宿主] 虚拟机连不回这台电脑（Connection refused second line）"* ]]

  rm "$d/identity"
  run session "$(enc 'C:\')" "$(enc /C:/)"
  [ "$status" -eq 81 ]
  [[ "$output" == *"本机执行的配置不在"* ]]
  grep -q "失败 \[虚拟机·配置\]" "$d/session.log"
}

@test "without claude, input that is no terminal is not read as the answer to the install question" {
  run bash -c 'printf "n\n" | bash "$1" "$(printf x%s "$(printf "C:\\" | base64 -w0)")" "$2"' _ \
    "$BATS_TEST_TMPDIR/claude-session" "$(enc /C:/)"
  [ "$status" -eq 84 ]
  [[ "$output" != *"现在安装吗"* ]]
  [[ "$output" != *"没有安装 Claude Code"* ]]
  grep -q "安装 Claude Code" "$d/session.log"
}

@test "--pexil-tips prints the tips and exits 0 before any stage" {
  rm "$d/config"
  run session "$(enc x)" "$(enc y)" "$(enc --pexil-tips)"
  [ "$status" -eq 0 ]
  [[ "$output" == *"· 粘贴：文字按 Ctrl+V"* ]]
}

@test "a broken claude link is pointed at the newest version that runs" {
  v="$HOME/.local/share/claude/versions"
  mkdir -p "$v" "$HOME/.local/bin"
  printf '#!/bin/bash\necho 1.0.0\n' >"$v/1.0.0"
  printf '#!/bin/bash\nexit 1\n' >"$v/2.0.0"
  : >"$v/3.0.0"
  chmod +x "$v"/*
  touch -d '3 days ago' "$v/1.0.0"
  ln -s "$v/9.9.9" "$HOME/.local/bin/claude"
  printf 'claude' >"$d/command"
  run session --check "$(enc 'C:\')" "$(enc /C:/)"
  [ "$status" -eq 0 ]
  [ "$(readlink "$HOME/.local/bin/claude")" = "$v/1.0.0" ]
  grep -q "claude 的链接断了，已接回 $v/1.0.0（不用重装）" "$d/session.log"
}

# hold_prepare_lock: a background preparation that holds prepare.lock until "$BATS_TEST_TMPDIR/go"
# is written; returns once the lock is held.
# sleep that only records its call: a shell function handed to the launcher's bash, since a
# process per call (600 of them in the wait test) takes minutes on a loaded machine.
fake_sleep() {
  sleep() { echo "sleep $*" >>"$CALLS"; }
  export -f sleep
}

hold_prepare_lock() {
  printf '#!/bin/bash\n' >"$d/prepare"
  chmod +x "$d/prepare"
  mkfifo "$BATS_TEST_TMPDIR/go" "$BATS_TEST_TMPDIR/held"
  flock "$d/prepare.lock" bash -c 'echo >"$1"; read -r _ <"$2"' _ "$BATS_TEST_TMPDIR/held" "$BATS_TEST_TMPDIR/go" &
  holder=$!
  # Blocks until the holder has the lock (no spinning on a busy machine).
  read -r _ <"$BATS_TEST_TMPDIR/held"
}

@test "a running background preparation is waited for, then the session goes on" {
  printf 'show' >"$d/command"
  hold_prepare_lock
  printf 'installing:sshfs 和 Claude Code' >"$d/prepare.state"
  # The first check a second later: the preparation finishes meanwhile (state, then the lock).
  fake sleep 'echo "sleep $*" >>"$CALLS"
    if [ ! -e "$BATS_TEST_TMPDIR/released" ]; then
      touch "$BATS_TEST_TMPDIR/released"
      printf ok >"$HOME/.pexil/host/prepare.state"
      echo >"$BATS_TEST_TMPDIR/go"
    fi'
  run session "$(enc 'C:\w')" "$(enc /C:/w)"
  [ -e "$BATS_TEST_TMPDIR/released" ] || echo >"$BATS_TEST_TMPDIR/go"
  wait "$holder"
  [ "$status" -eq 0 ]
  [[ "$output" == *"PEXIL 正在给虚拟机安装 sshfs 和 Claude Code，大约 1 分钟（只有第一次或软件丢了才装）…"* ]]
  grep -qx "sleep 1" "$CALLS"
  grep -q "等后台准备" "$d/session.log"
  grep -q "后台准备已完成" "$d/session.log"
  [[ "$output" == *"pwd=$HOME/HostProjects/"* ]]
}

@test "the wait ends after 600 checks; a failed preparation is a hint, not a stop" {
  printf 'show' >"$d/command"
  hold_prepare_lock
  printf 'fail:sshfs 没装上' >"$d/prepare.state"
  fake_sleep
  run session "$(enc 'C:\w')" "$(enc /C:/w)"
  echo >"$BATS_TEST_TMPDIR/go"
  wait "$holder"
  [ "$status" -eq 0 ]
  [ "$(grep -c '^sleep 1$' "$CALLS")" -eq 600 ]
  [[ "$output" == *"PEXIL [虚拟机·准备] 提示：sshfs 没装上（详情看虚拟机里 ~/.pexil/host/prepare.log）"* ]]
  grep -q "后台准备失败：sshfs 没装上" "$d/session.log"
  [[ "$output" == *"pwd="* ]]
}

@test "no wait without a lock holder, nor for a lock whose prepare cannot run" {
  printf 'show' >"$d/command"
  fake_sleep
  printf '#!/bin/bash\n' >"$d/prepare"
  chmod +x "$d/prepare"
  : >"$d/prepare.lock"
  printf ok >"$d/prepare.state"
  run session --check "$(enc 'C:\w')" "$(enc /C:/w)"
  [ "$status" -eq 0 ]
  [[ "$output" == *"  ✓ 后台准备已完成"* ]]
  hold_prepare_lock
  chmod -x "$d/prepare"
  run session "$(enc 'C:\w')" "$(enc /C:/w)"
  echo >"$BATS_TEST_TMPDIR/go"
  wait "$holder"
  [ "$status" -eq 0 ]
  ! grep -q "^sleep" "$CALLS"
  [[ "$output" != *"正在给虚拟机安装"* ]]
}
