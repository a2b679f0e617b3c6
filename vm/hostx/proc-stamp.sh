# shellcheck shell=bash
# proc_stamp PID: prints "PID START" for a running process, START being when it started (clock
# ticks since boot, field 22 of /proc/PID/stat); fails when there is no such process. A later
# process that reuses the id starts later, so a recorded stamp never names it.
proc_stamp() {
  local s
  s=$(cat -- "/proc/$1/stat" 2>/dev/null) || return 1
  # The command name may hold blanks and brackets: the fields that count follow its last ")".
  s=${s##*) }
  # shellcheck disable=SC2086
  set -- "$1" $s
  [ "$#" -ge 21 ] || return 1
  printf '%s %s\n' "$1" "${21}"
}
