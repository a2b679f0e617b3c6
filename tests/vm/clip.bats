#!/usr/bin/env bats
# The clipboard wrapper: what goes to the host, what stays in the machine, image paste.

load helpers

setup() {
  setup_home
  d="$HOME/.pexil/host"
  mkdir -p "$d/clip"
  cp "$VM_DIR/clip.sh" "$d/clip/xclip"
  cp "$VM_DIR/clip.sh" "$d/clip/xsel"
  chmod +x "$d/clip/xclip" "$d/clip/xsel"
  touch "$d/config"
  echo 'Set-Clipboard -Value ([Console]::In.ReadToEnd())' >"$d/host-clip-cmd"
  echo 'GetImage' >"$d/host-img-cmd"
  export CALLS="$BATS_TEST_TMPDIR/calls"
  : >"$CALLS"
  # The real tools record their arguments and input; the machine's clipboard holds "local".
  for t in xclip xsel; do
    fake "$t" "echo \"real-$t \$* [\$(cat)]\" >>\"\$CALLS\"; echo local"
  done
  fake ssh 'echo "ssh ${*: -1} [$(cat)]" >>"$CALLS"'
  export PATH="$d/clip:$PATH"
}

# Waits for the background host copy to report in session.log.
wait_log() {
  for _ in $(seq 200); do
    grep -q "$1" "$d/session.log" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

@test "a copy to the clipboard selection goes to the machine and to the host" {
  run xclip -selection clipboard <<<'hello $x "q"'
  [ "$status" -eq 0 ]
  wait_log "复制 13 字节到宿主剪贴板"
  grep -qx 'real-xclip -selection clipboard \[hello $x "q"\]' "$CALLS"
  grep -qx 'ssh Set-Clipboard -Value (\[Console\]::In.ReadToEnd()) \[hello $x "q"\]' "$CALLS"
  # the staged copy is gone by the time the line is written
  [ -z "$(find "$TMPDIR" -maxdepth 1 -name 'pexil-clip.*')" ]
}

@test "the primary selection stays in the machine" {
  run xclip -selection primary <<<'only here'
  [ "$status" -eq 0 ]
  run xsel -p <<<'only here'
  [ "$(cat "$CALLS")" = "$(printf '%s\n' 'real-xclip -selection primary [only here]' 'real-xsel -p [only here]')" ]
  [ -z "$(find "$TMPDIR" -maxdepth 1 -name 'pexil-clip.*')" ]
}

@test "a failing host is logged and never fails the copy" {
  echo 'Connection refused' >"$d/clip.err"
  fake ssh 'cat >/dev/null; echo "host gone" >&2; exit 255'
  run xsel --clipboard --input <<<'text'
  [ "$status" -eq 0 ]
  wait_log "复制到宿主剪贴板失败（Connection refused host gone ）"
  [ -z "$(find "$TMPDIR" -maxdepth 1 -name 'pexil-clip.*')" ]
}

@test "an image paste asks the host once for two requests" {
  fake ssh 'echo "ssh ${*: -1}" >>"$CALLS"; printf "UE5H\r\nREFUQQ==\r\n"'
  run xclip -selection clipboard -t TARGETS -o
  [ "$output" = "$(printf 'TARGETS\nimage/png')" ]
  run xclip -selection clipboard -t image/png -o
  [ "$output" = "PNGDATA" ]
  [ "$(grep -c '^ssh GetImage' "$CALLS")" -eq 1 ]
  grep -q "从宿主剪贴板取到图片 7 字节" "$d/session.log"
}

@test "without an image on the host the machine's own clipboard answers" {
  fake ssh 'exit 1'
  run xclip -selection clipboard -t TARGETS -o
  [ "$status" -eq 0 ]
  [ "$output" = "local" ]
  grep -qx 'real-xclip -selection clipboard -t TARGETS -o \[\]' "$CALLS"
  [ ! -e "$d/host-clip.png" ]
}

@test "reading and non-text data go to the real tool; without one they fail" {
  run xsel -ob </dev/null
  [ "$output" = "local" ]
  run xclip -selection clipboard -t image/jpeg <<<'bytes'
  [ "$output" = "local" ]
  ! grep -q '^ssh' "$CALLS"
  rm "$BATS_TEST_TMPDIR/bin/xclip"
  run xclip -o </dev/null
  [ "$status" -eq 1 ]
}
