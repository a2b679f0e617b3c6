# shellcheck shell=bash
# fix_claude: ~/.local/bin/claude exists, or its broken link is pointed again at the newest
# installed version that runs. Nothing is downloaded. Uses the caller's log.
fix_claude() {
  local bin="$HOME/.local/bin/claude" vdir="$HOME/.local/share/claude/versions" v
  [ -e "$bin" ] && return 0
  [ -L "$bin" ] || [ -d "$vdir" ] || return 1
  [ -d "$vdir" ] || return 1
  while IFS= read -r v; do
    [[ -f $v && -s $v && -x $v ]] || continue
    timeout 30 "$v" --version >/dev/null 2>&1 </dev/null || continue
    { mkdir -p -- "$HOME/.local/bin" && ln -sfn -- "$v" "$bin"; } || continue
    log "claude 的链接断了，已接回 $v（不用重装）"
    hash -r
    return 0
  done < <(ls -1td -- "$vdir"/* 2>/dev/null)
  return 1
}
