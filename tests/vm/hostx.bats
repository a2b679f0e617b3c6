#!/usr/bin/env bats
# The command wrapper: runs one command line or one script on the host through the bridge.

load helpers

setup() {
  setup_home
  # ssh stand-in: prints each argument framed, then what came on standard input.
  fake ssh 'for a in "$@"; do printf "<%s>" "$a"; done; echo; cat'
}

@test "without the bridge set up it exits 255 with its message" {
  run sh "$VM_DIR/hostx.sh" git status </dev/null
  [ "$status" -eq 255 ]
  [[ "$output" == *"hostx：本机执行没有开启"* ]]
}

@test "arguments become one command line; quotes, spaces and \$ arrive unchanged" {
  mkdir -p "$HOME/.pexil/host" && touch "$HOME/.pexil/host/config"
  run sh "$VM_DIR/hostx.sh" git status </dev/null
  [ "$status" -eq 0 ]
  [ "$output" = "<-F><$HOME/.pexil/host/config><--><host><git status>" ]

  cmd='echo "a  b" '\''c d'\'' $env:PATH `n; -x'
  run sh "$VM_DIR/hostx.sh" "$cmd" </dev/null
  [ "$output" = "<-F><$HOME/.pexil/host/config><--><host><$cmd>" ]

  run sh "$VM_DIR/hostx.sh" -v </dev/null
  [ "$output" = "<-F><$HOME/.pexil/host/config><--><host><-v>" ]
}

@test "without arguments the script on standard input goes to host-script" {
  mkdir -p "$HOME/.pexil/host" && touch "$HOME/.pexil/host/config"
  run sh "$VM_DIR/hostx.sh" <<<'Get-ChildItem $HOME'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "<-F><$HOME/.pexil/host/config><--><host-script>" ]
  [ "${lines[1]}" = 'Get-ChildItem $HOME' ]
}

@test "the host command's exit status is the wrapper's" {
  mkdir -p "$HOME/.pexil/host" && touch "$HOME/.pexil/host/config"
  fake ssh 'exit 7'
  run sh "$VM_DIR/hostx.sh" exit 7 </dev/null
  [ "$status" -eq 7 ]
}
