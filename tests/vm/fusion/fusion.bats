#!/usr/bin/env bats
# The machine-side fusion script: its commands, outputs and exit codes, with Debian's Xpra
# server and xfce4-terminal. claude-desktop is not installed here: a stand-in takes its place
# where a test needs one.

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
  LOCAL_BIN="$BATS_TEST_TMPDIR/local-bin"
  mkdir -p "$LOCAL_BIN"
}

teardown() {
  "$SCRIPT" stop all >/dev/null 2>&1 || true
  # The session bus outlives its sessions (as in the machine); here it would hold bats's output
  # open and the run would never end.
  pkill -f -- "--address=unix:path=$XDG_RUNTIME_DIR/" || true
  # What runs from this test's folder: window watchers and their stand-ins.
  pkill -f -- "$BATS_TEST_TMPDIR/" || true
  # A killed X server leaves its lock in the shared /tmp.
  for n in 100 101; do
    if [[ -f /tmp/.X$n-lock ]] && ! kill -0 "$(tr -d ' ' </tmp/.X$n-lock)" 2>/dev/null; then
      rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"
    fi
  done
}

# Xpra's list of sessions (its warnings dropped).
xp_list() { XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR xpra list 2>/dev/null; }

# The script in a mount namespace where the Xpra server's modules are missing.
without_xpra() {
  unshare --mount bash -c 'mount -t tmpfs tmpfs /usr/lib/python3/dist-packages/xpra && exec "$@"' _ "$@"
}

# The script with the stand-ins of LOCAL_BIN as /usr/local/bin, the first folder of its own
# PATH, in a mount namespace of its own (it and what it starts see them, nothing else does).
with_local_bin() {
  unshare --mount bash -c 'mount --bind "$1" /usr/local/bin && shift && exec "$@"' _ "$LOCAL_BIN" "$@"
}

# stand_in NAME BODY: a program of LOCAL_BIN.
stand_in() {
  printf '#!/bin/bash\n%s\n' "$2" >"$LOCAL_BIN/$1"
  chmod +x "$LOCAL_BIN/$1"
}

# Waits (bounded) until the command succeeds.
until_true() {
  local _
  for _ in $(seq 1200); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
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
  [ "$status" -eq 0 ] || { printf '%s\n' "$stderr"; false; }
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
  [ "$status" -eq 0 ] || { printf '%s\n' "$stderr"; false; }
  [ "${lines[0]}" = "windows=1" ]
  [ "${lines[-1]}" = "port=14600" ]
  now=$(pgrep -f '^/usr/bin/python3 /usr/bin/xpra start :100 ')
  # A different server: what runs for the display, what Xpra lists and what the server said.
  [ "$now" = "$server" ] || {
    echo "server $server, now [$now]"; pgrep -af 'xpra|Xvfb'; xp_list; tail -n 30 "$STATE/terminal-server.log"; false
  }
  [ "$(cat "$STATE/terminal.auth")" = "$pw2" ]

  # Zoom 4 and scale 5 count as 1, an unknown frame as app: other settings, a new server.
  run --separate-stderr "$SCRIPT" ensure terminal 5 4 round <<<"$PW"
  [ "$status" -eq 0 ] || { printf '%s\n' "$stderr"; false; }
  [ "$(cat "$STATE/terminal.scale")" = "1 1 app" ]
  [ ! -e "$STATE/frame-:100" ]
  new=$(pgrep -f '^/usr/bin/python3 /usr/bin/xpra start :100 ')
  [ -n "$new" ] && [ "$new" != "$server" ]

  run "$SCRIPT" stop terminal
  [ "$status" -eq 0 ]
  [ ! -e "$STATE/terminal.auth" ]
  for _ in $(seq 40); do xp_list | grep -q 'LIVE session at :100$' || break; sleep 0.5; done
  [ -z "$(xp_list | grep 'LIVE session at :100$')" ]
}

@test "ensure with stand-ins: Claude Desktop on another display, a bus that will not start" {
  stand_in claude-desktop 'exit 0'
  # Claude Desktop's own program, as the machine's desktop runs it, on the display given.
  for c in ":0 12 Claude Desktop 已经在虚拟机桌面里开着，请先在虚拟机里退出它（同一时间只能开一个）" \
    ":101 2 口令不合法"; do
    read -r disp want msg <<<"$c"
    DISPLAY=$disp bash -c 'exec -a /usr/lib/claude-desktop/claude-desktop sleep 600' 3>&- &
    other=$!
    until_true pgrep -f '^/usr/lib/claude-desktop/' >/dev/null
    # No password on standard input: exit 12 comes before it is read.
    run --separate-stderr with_local_bin "$SCRIPT" ensure claude </dev/null
    kill "$other"
    wait "$other" || true
    [ "$status" -eq "$want" ]
    [ "$stderr" = "pexil-fusion: $msg" ]
  done

  stand_in dbus-send 'exit 1'
  stand_in dbus-daemon 'exit 1'
  run --separate-stderr with_local_bin "$SCRIPT" ensure terminal <<<"$PW"
  [ "$status" -eq 1 ]
  [ "$stderr" = "pexil-fusion: DBus 启动失败" ]
  # The session's programs were written before.
  for f in start-fcitx bin-terminal/xdg-open watch-max start-terminal; do [ "$(stat -c %a "$STATE/$f")" = 700 ]; done
  [ -s "$STATE/win.py" ] && [ -s "$STATE/hide-popups.py" ] && [ -s "$STATE/fcitx-conf/fcitx5/profile" ]
  [ "$(cat "$STATE/terminal.auth")" = "$PW" ]
}

@test "zoom and Claude Desktop's device scale in their shortest form" {
  # shellcheck disable=SC1090
  source <(sed -n '/^decimal()/,/^}/p;/^norm_zoom()/,/^}/p;/^device_scale()/,/^}/p' "$SCRIPT")
  for c in "1.50 1.5" "1.0 1" "0.5 0.5" "0.49 1" "3.00 3" "3.01 1" "4 1" "01.25 1.25" "2.255 1" ".5 1" "x 1"; do
    read -r z want <<<"$c"
    [ "$(norm_zoom "$z")" = "$want" ] || { echo "zoom $z: $(norm_zoom "$z")"; false; }
  done
  for c in "1 1 1" "2 1.5 3" "3 0.75 2.25" "2 1.25 2.5" "3 2.5 7.5" "1 0.5 0.5"; do
    read -r s z want <<<"$c"
    [ "$(device_scale "$s" "$z")" = "$want" ] || { echo "scale $s zoom $z: $(device_scale "$s" "$z")"; false; }
  done
}

@test "the window watcher: fits new windows, refits after an attach, repairs stuck ones, closes menus, ends with its display" {
  # The watcher as the script writes it; stand-ins for the display (its client list and window
  # properties), Xpra's info, the window tool and the pop-up closer record what it asks; its
  # one-second wait is a step the test takes.
  stand_in dbus-send 'exit 1'
  stand_in dbus-daemon 'exit 1'
  run with_local_bin "$SCRIPT" ensure terminal <<<"$PW"
  [ "$status" -eq 1 ]
  [ -x "$STATE/watch-max" ]
  fix="$BATS_TEST_TMPDIR/fix" bin="$BATS_TEST_TMPDIR/watch-bin"
  mkdir -p "$fix" "$bin"
  mkfifo "$fix/tick"
  : >"$fix/calls"
  cat >"$bin/xprop" <<'SH'
#!/bin/bash
if [[ $1 == -root ]]; then
  [[ -e $FIX/gone ]] && exit 1
  echo "_NET_CLIENT_LIST(WINDOW): window id # $(paste -sd, "$FIX/clients" | sed 's/,/, /g')"
elif [[ $3 == WM_TRANSIENT_FOR ]] && grep -qx "$2" "$FIX/transient" 2>/dev/null; then
  echo "WM_TRANSIENT_FOR(WINDOW): window id # 0x1"
elif [[ $3 == _NET_WM_WINDOW_TYPE && -e $FIX/type-$2 ]]; then
  echo "_NET_WM_WINDOW_TYPE(ATOM) = $(cat "$FIX/type-$2")"
else
  echo "$3:  not found."
fi
SH
  cat >"$bin/xpra" <<'SH'
#!/bin/bash
echo info >>"$FIX/calls"
echo "state.focused=0"
SH
  cat >"$bin/sleep" <<'SH'
#!/bin/bash
echo sleep >>"$FIX/calls"
read -r _ <"$FIX/tick"
SH
  chmod +x "$bin"/*
  cat >"$STATE/win.py" <<'PY'
import os, sys
fix = os.environ["FIX"]
cmd, args = sys.argv[1], [a for a in sys.argv[2:] if "/info-" not in a]
has = lambda name: os.path.exists(os.path.join(fix, name))
if cmd == "iconic":
    sys.exit(0 if has("stuck") else 1)
if cmd == "stuck":
    print(open(os.path.join(fix, "stuck")).read().strip())
    sys.exit(0)
if cmd == "unfocused":
    sys.exit(0 if has("unfocused") else 1)
with open(os.path.join(fix, "calls"), "a") as f:
    f.write(" ".join([cmd] + args) + "\n")
PY
  cat >"$STATE/hide-popups.py" <<'PY'
import os, sys
fix = os.environ["FIX"]
if "--check" in sys.argv:
    sys.exit(0 if os.path.exists(os.path.join(fix, "menu")) else 1)
with open(os.path.join(fix, "calls"), "a") as f:
    f.write("hide\n")
PY
  printf '%s\n' 0x1 0x2 0x3 0x4 >"$fix/clients"
  echo 0x2 >"$fix/transient"
  echo _NET_WM_WINDOW_TYPE_NORMAL >"$fix/type-0x1"
  echo _NET_WM_WINDOW_TYPE_UTILITY >"$fix/type-0x3"
  # The PATH its session gives it.
  FIX=$fix PATH="$bin:/usr/local/bin:/usr/bin:/bin" "$STATE/watch-max" :100 3>&- &
  watcher=$!
  # check WANT: the watcher's next round, on the fixtures as they stand now, did WANT ("|"
  # between calls). It waits in its second's wait between two checks.
  rounds=0 done_lines=0
  slept() { [ "$(grep -c '^sleep$' "$fix/calls")" -ge "$rounds" ]; }
  check() {
    ((rounds == 0)) || echo >"$fix/tick"
    rounds=$((rounds + 1))
    until_true slept
    got=$(sed -n "$((done_lines + 1)),\$p" "$fix/calls" | grep -v '^sleep$' | paste -sd'|')
    done_lines=$(wc -l <"$fix/calls")
    [ "$got" = "$1" ] || { echo "round $rounds: got '$got', want '$1'"; false; }
  }
  # New windows that are normal or have no type are fitted once; a dialog and a utility window not.
  check "info|fit 0x1 0x4"
  # With system frames a new window is framed first.
  touch "$STATE/frame-:100"
  echo 0x5 >>"$fix/clients"
  check "info|frame 0x5|fit 0x5"
  all="info|frame 0x1 0x3 0x4 0x5|fit 0x1 0x3 0x4 0x5"
  check "$all"
  check ""
  # A host attaches in round 5: the count restarts, so the refits come in rounds 7 and 10, not 6.
  touch "$STATE/attach-:100"
  for want in "" "" "$all" "" "" "$all" ""; do check "$want"; done
  # Iconic and focused on the host in two rounds in a row: set back to normal; one round alone not.
  echo 0x4 >"$fix/stuck"
  check "info"
  rm "$fix/stuck"
  check ""
  echo 0x4 >"$fix/stuck"
  check "info"
  check "info|normal 0x4"
  rm "$fix/stuck"
  # A menu open while the session has no focus for two rounds is closed; focus in between resets.
  touch "$fix/menu" "$fix/unfocused"
  check "info"
  rm "$fix/unfocused"
  check "info"
  touch "$fix/unfocused"
  check "info"
  check "info|hide"
  rm "$fix/menu"
  # The display gone: five misses in a row and the watcher ends.
  touch "$fix/gone"
  for _ in 1 2 3 4 5; do check ""; done
  echo >"$fix/tick"
  wait "$watcher"
}

@test "the window tool: frame and fit of an undecorated window, the info file's focus and iconic state" {
  command -v Xvfb >/dev/null && command -v xmessage >/dev/null || skip "Xvfb or xmessage missing"
  # The programs as the script writes them.
  mkdir -p "$STATE"
  sed -n "/<<'WIN'\$/,/^WIN\$/p" "$SCRIPT" | sed '1d;$d' >"$STATE/win.py"
  sed -n "/<<'POP'\$/,/^POP\$/p" "$SCRIPT" | sed '1d;$d' >"$STATE/hide-popups.py"
  # On a random high display: servers that pick their own scan from the lowest numbers and
  # take over the socket of one running there. Another number when the one drawn is taken.
  num=""
  for _ in 1 2 3 4 5; do
    # The file is there before the server starts: the background job opens it only once it runs.
    : >"$BATS_TEST_TMPDIR/display"
    Xvfb ":$((RANDOM % 29000 + 1000))" -displayfd 8 -nolisten tcp 8>"$BATS_TEST_TMPDIR/display" 2>/dev/null 3>&- &
    xvfb=$!
    for _ in $(seq 200); do
      num=$(cat "$BATS_TEST_TMPDIR/display")
      [ -n "$num" ] || ! kill -0 "$xvfb" 2>/dev/null && break
      sleep 0.05
    done
    [ -n "$num" ] && break
  done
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
