#!/usr/bin/env bats
# The machine-side fusion script: its commands, outputs and exit codes, with Debian's Xpra
# server and xfce4-terminal (claude-desktop is not installed here).

bats_require_minimum_version 1.5.0

SCRIPT="${PEXIL_SOURCE_DIR:-$BATS_TEST_DIRNAME/../../..}/vm/fusion/pexil-fusion"
PW=abcdefghijklmnopqrstuvwxyz012345

setup() {
  export HOME="$BATS_TEST_TMPDIR/home"
  export XDG_RUNTIME_DIR="$BATS_TEST_TMPDIR/run"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset PEXIL_FUSION_DIR XAUTHORITY DISPLAY
  STATE="$HOME/.pexil/fusion"
}

teardown() {
  "$SCRIPT" stop all >/dev/null 2>&1 || true
  # The session bus outlives its sessions (as in the machine); here it would hold bats's output
  # open and the run would never end.
  pkill -f -- "--address=unix:path=$XDG_RUNTIME_DIR/" || true
  # A killed X server leaves its lock in the shared /tmp.
  for n in 100 101; do
    if [[ -f /tmp/.X$n-lock ]] && ! kill -0 "$(tr -d ' ' </tmp/.X$n-lock)" 2>/dev/null; then
      rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"
    fi
  done
}

# The script in a mount namespace where the Xpra server's modules are missing.
without_xpra() {
  unshare --mount bash -c 'mount -t tmpfs tmpfs /usr/lib/python3/dist-packages/xpra && exec "$@"' _ "$@"
}

@test "usage: no command or an unknown one exits 2 with the usage line" {
  for args in "" "frobnicate"; do
    # shellcheck disable=SC2086
    run --separate-stderr "$SCRIPT" $args
    [ "$status" -eq 2 ]
    [ "$stderr" = "pexil-fusion: 用法：pexil-fusion ensure <软件> [缩放] | stop [软件|all] | check | icon <软件>" ]
    [ -z "$output" ]
  done
}

@test "ensure refuses a missing or unknown application, a missing program and bad passwords" {
  run --separate-stderr "$SCRIPT" ensure
  [ "$status" -eq 2 ]
  [ "$stderr" = "pexil-fusion: 用法：pexil-fusion ensure <软件> [缩放]" ]

  run --separate-stderr "$SCRIPT" ensure Terminal
  [ "$status" -eq 2 ]
  [ "$stderr" = "pexil-fusion: 不认识的软件：Terminal" ]

  run --separate-stderr "$SCRIPT" ensure claude <<<"$PW"
  [ "$status" -eq 11 ]
  [ "$stderr" = "pexil-fusion: 没有安装：claude" ]

  for pw in "$(printf 'a%.0s' {1..23})" "$(printf 'a%.0s' {1..65})" "abcdefghijkl-mnopqrstuvwxyz012"; do
    run --separate-stderr "$SCRIPT" ensure terminal <<<"$pw"
    [ "$status" -eq 2 ]
    [ "$stderr" = "pexil-fusion: 口令不合法" ]
  done
  # A password without a line end reads as empty.
  run --separate-stderr bash -c 'printf %s "$1" | "$2" ensure terminal' _ "$PW" "$SCRIPT"
  [ "$status" -eq 2 ]
  [ "$stderr" = "pexil-fusion: 口令不合法" ]
  [ ! -e "$STATE/terminal.auth" ]
}

@test "without Xpra: ensure exits 10 and check says xpra=" {
  without_xpra true 2>/dev/null || skip "no private mount namespace here"
  run --separate-stderr without_xpra "$SCRIPT" ensure terminal <<<"$PW"
  [ "$status" -eq 10 ]
  [ "$stderr" = "pexil-fusion: 系统里没有融合模式组件（xpra），请先更新系统" ]

  run without_xpra "$SCRIPT" check
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "opts=zoom,frame" ]
  [ "${lines[1]}" = "xpra=" ]
}

@test "check lists the options, Xpra's version and each application's package" {
  run "$SCRIPT" check
  [ "$status" -eq 0 ]
  [ "${#lines[@]}" -eq 4 ]
  [ "${lines[0]}" = "opts=zoom,frame" ]
  [ "${lines[1]}" = "xpra=$(dpkg-query -W -f='${Version}' xpra)" ]
  [ "${lines[2]}" = "terminal=$(dpkg-query -W -f='${Version}' xfce4-terminal)" ]
  [ "${lines[3]}" = "claude=" ]
}

@test "icon: nothing for an unknown name, the largest PNG in base64, an empty line without one" {
  run "$SCRIPT" icon nope
  [ "$status" -eq 0 ]
  [ -z "$output" ]

  run "$SCRIPT" icon claude
  [ "$status" -eq 0 ]
  [ "$output" = "" ]
  [ "${#lines[@]}" -eq 0 ]

  run "$SCRIPT" icon terminal
  [ "$status" -eq 0 ]
  best=$(ls -S /usr/share/icons/hicolor/*/apps/org.xfce.terminal.png /usr/share/pixmaps/org.xfce.terminal.png 2>/dev/null | head -n1)
  if [ -n "$best" ]; then [ "$output" = "$(base64 -w0 "$best")" ]; else [ -z "$output" ]; fi
}

@test "stop: an unknown name does nothing; a name removes its password file" {
  mkdir -p "$STATE"
  echo x >"$STATE/terminal.auth"
  echo x >"$STATE/claude.auth"
  run "$SCRIPT" stop nope
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  [ -f "$STATE/terminal.auth" ]
  run "$SCRIPT" stop terminal
  [ "$status" -eq 0 ]
  [ ! -e "$STATE/terminal.auth" ]
  [ -f "$STATE/claude.auth" ]
  run "$SCRIPT" stop
  [ ! -e "$STATE/claude.auth" ]
}

@test "ensure starts the terminal's session with its settings, reuses it and restarts it for a new zoom" {
  run --separate-stderr "$SCRIPT" ensure terminal 2 1.50 system <<<"$PW"
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "windows=1" ]
  [ "${lines[-1]}" = "port=14600" ]
  [ "$(cat "$STATE/terminal.scale")" = "2 1.5 system" ]
  [ "$(cat "$STATE/terminal.auth")" = "$PW" ]
  [ "$(stat -c %a "$STATE/terminal.auth")" = 600 ]
  [ -e "$STATE/frame-:100" ]
  [ -e "$STATE/attach-:100" ]
  server=$(pgrep -f '^/usr/bin/python3 /usr/bin/xpra start :100 ')
  cmdline=$(tr '\0' ' ' <"/proc/$server/cmdline")
  [[ $cmdline == *"--env=GDK_SCALE=2 "* ]]
  [[ $cmdline == *"--env=XCURSOR_SIZE=48 "* ]]
  [[ $cmdline == *"env GDK_DPI_SCALE=1.5 xfce4-terminal --disable-server"* ]]
  [[ $cmdline == *"--bind-tcp=127.0.0.1:14600 "* ]]
  # Only the loopback interface listens.
  [ -z "$(ss -Htln | awk '{print $4}' | grep -x '0.0.0.0:14600\|\*:14600\|\[::\]:14600')" ]

  pw2=ZYXWVUTSRQPONMLKJIHGFEDCBA987654
  run --separate-stderr "$SCRIPT" ensure terminal 2 1.5 system <<<"$pw2"
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "windows=1" ]
  [ "${lines[-1]}" = "port=14600" ]
  [ "$(pgrep -f '^/usr/bin/python3 /usr/bin/xpra start :100 ')" = "$server" ]
  [ "$(cat "$STATE/terminal.auth")" = "$pw2" ]

  # Zoom 4 and scale 5 count as 1, an unknown frame as app: other settings, a new server.
  run --separate-stderr "$SCRIPT" ensure terminal 5 4 round <<<"$PW"
  [ "$status" -eq 0 ]
  [ "$(cat "$STATE/terminal.scale")" = "1 1 app" ]
  [ ! -e "$STATE/frame-:100" ]
  new=$(pgrep -f '^/usr/bin/python3 /usr/bin/xpra start :100 ')
  [ -n "$new" ] && [ "$new" != "$server" ]

  run "$SCRIPT" stop terminal
  [ "$status" -eq 0 ]
  [ ! -e "$STATE/terminal.auth" ]
  for _ in $(seq 40); do XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR xpra list 2>/dev/null | grep -q 'LIVE session at :100$' || break; sleep 0.5; done
  [ -z "$(XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR xpra list 2>/dev/null | grep 'LIVE session at :100$')" ]
}

@test "the window tool: frame and fit of an undecorated window, the info file's focus and iconic state" {
  command -v Xvfb >/dev/null && command -v xmessage >/dev/null || skip "Xvfb or xmessage missing"
  # The programs as the script writes them.
  mkdir -p "$STATE"
  sed -n "/<<'WIN'\$/,/^WIN\$/p" "$SCRIPT" | sed '1d;$d' >"$STATE/win.py"
  sed -n "/<<'POP'\$/,/^POP\$/p" "$SCRIPT" | sed '1d;$d' >"$STATE/hide-popups.py"
  Xvfb -displayfd 8 -nolisten tcp 8>"$BATS_TEST_TMPDIR/display" 2>/dev/null 3>&- &
  xvfb=$!
  for _ in $(seq 200); do num=$(cat "$BATS_TEST_TMPDIR/display"); [ -n "$num" ] && break; sleep 0.05; done
  [ -n "$num" ]
  export DISPLAY=":$num"
  xmessage hello 2>/dev/null 3>&- &
  msg=$!
  for _ in $(seq 100); do w=$(xwininfo -root -children | awk '/"xmessage"/ { print $1; exit }'); [ -n "$w" ] && break; sleep 0.05; done
  [ -n "$w" ]
  printf 'client.0.monitors.0.workarea=(0, 0, 1920, 1040)\nstate.focused=0\n' >"$BATS_TEST_TMPDIR/info"
  xprop -id "$w" -f _MOTIF_WM_HINTS 32c -set _MOTIF_WM_HINTS "2, 0, 0, 0, 0"
  python3 "$STATE/win.py" fit "$BATS_TEST_TMPDIR/info" "$w"
  run xwininfo -id "$w"
  [[ $output == *"Width: 1920"* && $output == *"Height: 1040"* ]]
  run python3 "$STATE/win.py" unfocused "$BATS_TEST_TMPDIR/info"
  [ "$status" -eq 0 ]
  run python3 "$STATE/win.py" iconic "$w"
  [ "$status" -eq 1 ]
  # A work area of 100 pixels or less is not used.
  printf 'client.0.monitors.0.workarea=(5, 5, 100, 900)\n' >"$BATS_TEST_TMPDIR/small"
  python3 "$STATE/win.py" fit "$BATS_TEST_TMPDIR/small" "$w"
  run xwininfo -id "$w"
  [[ $output == *"Width: 1920"* ]]
  python3 "$STATE/win.py" frame "$w"
  run xprop -id "$w" _MOTIF_WM_HINTS
  [ "$output" = "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x1, 0x0, 0x0" ]
  run python3 "$STATE/hide-popups.py" --check
  [ "$status" -eq 1 ]
  kill "$msg" "$xvfb" 2>/dev/null || true
}
