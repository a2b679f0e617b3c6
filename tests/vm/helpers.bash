# Shared set-up of the machine-side script tests: a throwaway home, fake tools first on PATH.
VM_DIR="${PEXIL_SOURCE_DIR:-$BATS_TEST_DIRNAME/../..}/vm/hostx"

setup_home() {
  export HOME="$BATS_TEST_TMPDIR/home"
  mkdir -p "$HOME" "$BATS_TEST_TMPDIR/bin"
  export PATH="$BATS_TEST_TMPDIR/bin:$PATH"
  export TMPDIR="$BATS_TEST_TMPDIR"
}

# fake NAME BODY: a tool on PATH whose script is BODY.
fake() {
  printf '#!/bin/bash\n%s\n' "$2" >"$BATS_TEST_TMPDIR/bin/$1"
  chmod +x "$BATS_TEST_TMPDIR/bin/$1"
}

# fill TEMPLATE OUT [NAME=FILE | NAME:=VALUE]...: the template with code placeholders replaced
# by fragment files as they stand and value placeholders by the single-quoted value, as the
# client fills them.
fill() {
  local src="$VM_DIR/$1" out="$2"
  shift 2
  /usr/bin/python3 - "$src" "$out" "$@" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
for pair in sys.argv[3:]:
    if ":=" in pair:
        name, value = pair.split(":=", 1)
        text = text.replace(name, "'" + value.replace("'", "'\\''") + "'")
    else:
        name, path = pair.split("=", 1)
        text = text.replace(name, open(path, encoding="utf-8").read())
open(sys.argv[2], "w", encoding="utf-8").write(text)
PY
  chmod +x "$out"
}

# enc TEXT: an argument as the host launcher encodes it.
enc() { printf 'x%s' "$(printf '%s' "$1" | base64 -w0)"; }

fill_session() {
  fill claude-session.sh "$BATS_TEST_TMPDIR/claude-session" \
    __FIX_CLAUDE__="$VM_DIR/fix-claude.sh" __VIA_HOST__="$VM_DIR/via-host.sh" \
    __CLI__:="claude / cc" __PASTE__:="文字按 Ctrl+V" __OS__:=Windows __HERE__:=PS \
    __LANG__:=PowerShell \
    __RELEASES__:=https://127.0.0.1:9/claude-code-releases
}
