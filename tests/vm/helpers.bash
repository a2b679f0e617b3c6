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

# fill TEMPLATE OUT [NAME=FILE]...: the template with code placeholders replaced by the
# fragments, as the client does it.
fill() {
  local src="$VM_DIR/$1" out="$2"
  shift 2
  python3 - "$src" "$out" "$@" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
for pair in sys.argv[3:]:
    name, path = pair.split("=", 1)
    text = text.replace(name, open(path, encoding="utf-8").read())
open(sys.argv[2], "w", encoding="utf-8").write(text)
PY
  chmod +x "$out"
}
