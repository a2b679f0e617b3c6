#!/bin/bash -l
# Background preparation, started detached by every set-up: installs what the bridge needs and
# is missing (sshfs; Claude Code when it is the start command), then updates Claude Code so that
# a session never waits for an update. Reports only through prepare.state and prepare.log.
set -u
d="$HOME/.pexil/host"
export PATH="$HOME/.local/bin:$PATH"

log() { printf '%s %s\n' "$(date '+%F %T')" "$*" >>"$d/prepare.log"; }
# The session launcher reads the state at any moment: replace it whole.
set_state() { printf '%s' "$1" >"$d/prepare.state.tmp" && mv -f -- "$d/prepare.state.tmp" "$d/prepare.state"; }

__FIX_CLAUDE__

__VIA_HOST__

__PROC_STAMP__

# This run's stamp, so that the teardown ends exactly this process; one file per run, gone
# with the run.
run_file="$d/prepare.run.$$"
proc_stamp $$ >"$run_file" 2>/dev/null
trap 'rm -f -- "$run_file"' EXIT

cmdtext=$(cat -- "$d/command" 2>/dev/null)
[ -n "$cmdtext" ] || cmdtext=claude
read -r prog _ <<<"$cmdtext"

need_sshfs=0 need_claude=0
command -v sshfs >/dev/null || need_sshfs=1
if [ "$prog" = claude ]; then
  fix_claude
  command -v claude >/dev/null || need_claude=1
fi
need=
if [ "$need_sshfs" -eq 1 ]; then need=sshfs; fi
if [ "$need_claude" -eq 1 ]; then need="${need:+$need 和 }Claude Code"; fi

if [ -z "$need" ]; then
  set_state ok
else
  exec 9>"$d/prepare.lock"
  flock -n 9 || exit 0
  set_state "installing:$need"
  log "开始：要装 $need"
  {
    ls -l -- "$HOME/.local/bin/claude"
    ls -l -- "$HOME/.local/share/claude/versions"
    findmnt -no SOURCE,FSTYPE -T /home
    uptime
  } 2>&1 | sed 's/^/  现场：/' >>"$d/prepare.log"
  failed=
  if [ "$need_sshfs" -eq 1 ]; then
    log "安装 sshfs"
    if [ -x /usr/local/sbin/pexil-apt ]; then
      sudo -n /usr/local/sbin/pexil-apt install sshfs ||
        { sudo -n /usr/local/sbin/pexil-apt update && sudo -n /usr/local/sbin/pexil-apt install sshfs; }
    else
      sudo -n apt-get install -y sshfs
    fi </dev/null >>"$d/prepare.log" 2>&1
    hash -r
    if command -v sshfs >/dev/null; then
      log "sshfs 已安装"
    else
      failed="sshfs 没装上"
      log "sshfs 安装失败"
    fi
  fi
  if [ "$need_claude" -eq 1 ]; then
    log "安装 Claude Code"
    { via_host_install || machine_install; } </dev/null >>"$d/prepare.log" 2>&1
    hash -r
    if command -v claude >/dev/null; then
      log "Claude Code 已安装：$(command -v claude)"
    else
      failed="${failed:+$failed，}Claude Code 没装上"
      log "Claude Code 安装失败"
    fi
  fi
  if [ -z "$failed" ]; then
    set_state ok
    log "完成"
  else
    set_state "fail:$failed"
  fi
  exec 9>&-
fi

# Update in the background, one at a time.
if [ "$prog" = claude ] && command -v claude >/dev/null; then
  exec 8>"$d/update.lock"
  if flock -n 8; then
    vdir="$HOME/.local/share/claude/versions"
    current=$(readlink -f -- "$HOME/.local/bin/claude")
    for f in "$vdir"/*; do
      if [ -f "$f" ] && [ ! -L "$f" ] && [ ! -s "$f" ] && [ "$f" != "$current" ]; then rm -f -- "$f"; fi
    done
    log "后台更新 Claude Code（当前 $(claude --version 2>/dev/null </dev/null | head -n1)）"
    if via_host </dev/null >>"$d/prepare.log" 2>&1; then log "新版本已经由这台电脑的网络下载好"; fi
    if timeout 7200 claude update </dev/null >>"$d/prepare.log" 2>&1; then
      log "Claude Code 更新检查完成：$(claude --version 2>/dev/null </dev/null | head -n1)"
    else
      log "Claude Code 后台更新失败，下次连上虚拟机时再试"
    fi
  fi
fi
exit 0
