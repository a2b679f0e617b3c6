#!/bin/bash
# Removes everything the host bridge set-up wrote into this machine. Never fails.
set -u
d="$HOME/.pexil/host"

__STRIP_BLOCK__

__PROC_STAMP__

unmount() { fusermount3 "$@" 2>/dev/null || fusermount "$@" 2>/dev/null; }

if [ -f "$d/mount" ]; then
  m=$(cat -- "$d/mount")
  if [ -n "$m" ]; then
    unmount -u "$m"
    rmdir -- "$m" 2>/dev/null
  fi
fi

if [ -d "$HOME/HostProjects" ]; then
  for p in "$HOME"/HostProjects/*/; do
    p=${p%/}
    [ -d "$p" ] || continue
    if mountpoint -q -- "$p" 2>/dev/null; then unmount -uz "$p"; fi
    rmdir -- "$p" 2>/dev/null
  done
  rmdir -- "$HOME/HostProjects" 2>/dev/null
fi

if [ -f "$d/config" ]; then
  ssh -F "$d/config" -O exit -- host >/dev/null 2>&1
fi
# The runs of prepare, each by the stamp it recorded: a process that has taken over one of
# their ids since, or any other command that merely names prepare, is left alone.
for f in "$d"/prepare.run.*; do
  [ -f "$f" ] || continue
  read -r pid started <"$f" || continue
  case "$pid" in '' | *[!0-9]*) continue ;; esac
  if [ "$(proc_stamp "$pid")" = "$pid $started" ]; then kill -- "$pid" 2>/dev/null; fi
done

rm -rf -- "$d"
rm -f -- "$HOME/.local/bin/hostx"

if [ -f "$HOME/.ssh/authorized_keys" ]; then
  sed -i --follow-symlinks '/ pexil-host$/d' -- "$HOME/.ssh/authorized_keys"
fi
if [ -f "$HOME/.bashrc" ]; then
  sed -i --follow-symlinks '/# pexil-hostx-path$/d' -- "$HOME/.bashrc"
fi
for f in "$HOME/.claude/CLAUDE.md" "$HOME/.codex/AGENTS.md"; do
  strip_managed_block "$f"
done
exit 0
