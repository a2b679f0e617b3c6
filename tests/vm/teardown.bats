#!/usr/bin/env bats
# The teardown: removes exactly what the bridge set-up wrote, and nothing of the user's.

load helpers

setup() {
  setup_home
  fill teardown.sh "$BATS_TEST_TMPDIR/teardown" __STRIP_BLOCK__="$VM_DIR/managed-block.sh" \
    __PROC_STAMP__="$VM_DIR/proc-stamp.sh"
  export CALLS="$BATS_TEST_TMPDIR/calls"
  fake ssh 'echo "ssh $*" >>"$CALLS"'
  fake fusermount3 'echo "fusermount3 $*" >>"$CALLS"'
  fake mountpoint 'exit 1'
}

# A failed test must not leave its background processes holding bats' output open.
teardown() { kill $(jobs -p) 2>/dev/null || true; }

tree() { (cd "$HOME" && find . -mindepth 1 | LC_ALL=C sort); }

@test "removes the bridge's files and lines, keeps the user's" {
  d="$HOME/.pexil/host"
  mkdir -p "$d/clip" "$HOME/.local/bin" "$HOME/.ssh" "$HOME/.claude" "$HOME/.codex" \
    "$HOME/HostProjects/proj-abc123" "$HOME/HostProjects/kept-1" "$HOME/Host/proj"
  for f in config identity known_hosts claude-session prepare command clip/xclip; do
    echo x >"$d/$f"
  done
  echo -n "$HOME/Host/proj" >"$d/mount"
  echo x >"$HOME/.local/bin/hostx"
  echo x >"$HOME/.local/bin/claude"
  echo note >"$HOME/HostProjects/kept-1/file"
  echo '{}' >"$HOME/.claude/keybindings.json"
  printf 'ssh-ed25519 AAAA me@laptop\nssh-ed25519 BBBB pexil-host\n' >"$HOME/.ssh/authorized_keys"
  chmod 600 "$HOME/.ssh/authorized_keys"
  printf 'alias ll=ls\ncase x in *) ;; esac # pexil-hostx-path\nexport A=1\n' >"$HOME/.bashrc"
  printf '# Mine\nkeep me\n\n<!-- pexil-hostx:start -->\n## block\nold\n<!-- pexil-hostx:end -->\nafter\n' \
    >"$HOME/.claude/CLAUDE.md"
  printf 'a\n<!-- pexil-hostx:start -->\nx\n<!-- pexil-hostx:end -->\nb\n<!-- pexil-hostx:start -->\ny\n<!-- pexil-hostx:end -->\n' \
    >"$HOME/.codex/AGENTS.md"

  run bash "$BATS_TEST_TMPDIR/teardown"
  [ "$status" -eq 0 ]

  [ "$(tree)" = "$(printf '%s\n' ./.bashrc ./.claude ./.claude/CLAUDE.md ./.claude/keybindings.json \
    ./.codex ./.codex/AGENTS.md ./.local ./.local/bin ./.local/bin/claude ./.pexil ./.ssh \
    ./.ssh/authorized_keys ./Host ./HostProjects ./HostProjects/kept-1 ./HostProjects/kept-1/file)" ]
  [ "$(cat "$HOME/.ssh/authorized_keys")" = "ssh-ed25519 AAAA me@laptop" ]
  [ "$(stat -c %a "$HOME/.ssh/authorized_keys")" = 600 ]
  [ "$(cat "$HOME/.bashrc")" = "$(printf 'alias ll=ls\nexport A=1')" ]
  [ "$(cat "$HOME/.claude/CLAUDE.md")" = "$(printf '# Mine\nkeep me\n\nafter')" ]
  [ "$(cat "$HOME/.codex/AGENTS.md")" = "$(printf 'a\nb')" ]
  grep -qx "fusermount3 -u $HOME/Host/proj" "$CALLS"
  grep -qx "ssh -F $d/config -O exit -- host" "$CALLS"
}

@test "ends the recorded runs of prepare by their stamps, and nothing that merely names prepare" {
  d="$HOME/.pexil/host"
  mkdir -p "$d"
  # shellcheck source=/dev/null
  . "$VM_DIR/proc-stamp.sh"
  sleep 120 3>&- &
  run_pid=$!
  proc_stamp "$run_pid" >"$d/prepare.run.$run_pid"
  # Another command whose command line holds the path of prepare.
  bash -c 'while :; do sleep 1; done' "$d/prepare" 3>&- &
  namesake=$!
  # Until the child has exec'd bash its command line is this shell's own: wait for that.
  until tr '\0' ' ' <"/proc/$namesake/cmdline" | grep -qF "$d/prepare"; do
    kill -0 "$namesake"
    sleep 0.01
  done
  # A record whose id another process has taken over since (it started at another time).
  printf '%s 1\n' "$namesake" >"$d/prepare.run.$namesake"

  run bash "$BATS_TEST_TMPDIR/teardown"
  [ "$status" -eq 0 ]
  kill -0 "$namesake"
  kill "$namesake"
  # The recorded run was ended (its exit status is the one of SIGTERM).
  wait "$run_pid" || rc=$?
  [ "${rc:-0}" -eq 143 ]
  [ ! -e "$d" ]
}

@test "a block without its end marker is left alone and reported" {
  mkdir -p "$HOME/.claude"
  text=$(printf 'mine\n<!-- pexil-hostx:start -->\nblock\nmy own notes after it\nmore of mine')
  printf '%s\n' "$text" >"$HOME/.claude/CLAUDE.md"
  run bash "$BATS_TEST_TMPDIR/teardown"
  [ "$status" -eq 0 ]
  [ "$(cat "$HOME/.claude/CLAUDE.md")" = "$text" ]
  [[ "$output" == *"$HOME/.claude/CLAUDE.md 里的本机执行说明块没有结束标记"* ]]
  [ -z "$(find "$HOME/.claude" -name '*.pexil.*')" ]
}

@test "a linked instruction file stays a link; stale mounts under HostProjects are detached" {
  mkdir -p "$HOME/.claude" "$HOME/dots" "$HOME/HostProjects/C-0a1b2c"
  printf 'x\n<!-- pexil-hostx:start -->\nb\n<!-- pexil-hostx:end -->\n' >"$HOME/dots/CLAUDE.md"
  ln -s "$HOME/dots/CLAUDE.md" "$HOME/.claude/CLAUDE.md"
  fake mountpoint 'exit 0'
  run bash "$BATS_TEST_TMPDIR/teardown"
  [ "$status" -eq 0 ]
  [ -L "$HOME/.claude/CLAUDE.md" ]
  [ "$(cat "$HOME/dots/CLAUDE.md")" = x ]
  grep -qx "fusermount3 -uz $HOME/HostProjects/C-0a1b2c" "$CALLS"
  [ ! -e "$HOME/HostProjects" ]
}

@test "nothing set up: the teardown still succeeds and touches nothing" {
  echo 'alias ll=ls' >"$HOME/.bashrc"
  run bash "$BATS_TEST_TMPDIR/teardown"
  [ "$status" -eq 0 ]
  [ "$(tree)" = "./.bashrc" ]
  ! grep -q -e fusermount -e "^ssh" "$CALLS"
}
