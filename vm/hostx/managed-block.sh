# shellcheck shell=bash
# strip_managed_block FILE: removes every managed instruction block (start marker line through
# the next end marker line) from FILE. A start marker without an end marker leaves the file
# untouched and is reported (status 2): cutting to the end would drop the user's own text.
strip_managed_block() {
  local f="$1" real tmp rc
  [ -f "$f" ] || return 0
  real=$(readlink -f -- "$f") || return 1
  tmp=$(mktemp "$real.pexil.XXXXXX") || return 1
  awk -v s='<!-- pexil-hostx:start -->' -v e='<!-- pexil-hostx:end -->' '
    inb { if (index($0, e)) inb = 0; next }
    index($0, s) { inb = 1; if (index($0, e) > index($0, s) + length(s) - 1) inb = 0; next }
    { print }
    END { if (inb) exit 2 }
  ' "$real" >"$tmp"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    rm -f -- "$tmp"
    if [ "$rc" -eq 2 ]; then
      echo "PEXIL：$f 里的本机执行说明块没有结束标记（<!-- pexil-hostx:end -->），没有改动这个文件"
    fi
    return "$rc"
  fi
  chmod --reference="$real" -- "$tmp" 2>/dev/null
  mv -f -- "$tmp" "$real"
}
