#!/usr/bin/env bats
# Claude Code through the host: via_host and via_host_install against a release folder served
# by a curl stand-in, signatures made and checked with real gpg, the host's download played by
# an ssh stand-in that puts the file into the shared folder.

load helpers

RELEASES=https://127.0.0.1:9/claude-code-releases

# One signing key for the file, made with real gpg.
setup_file() {
  GNUPGHOME=$(mktemp -d /tmp/vh-gpg.XXXXXX)
  export GNUPGHOME
  gpg --batch --passphrase '' --quick-gen-key 'release <release@example.invalid>' ed25519 sign never 2>/dev/null
  gpg --batch --armor --export >"$BATS_FILE_TMPDIR/signing.asc"
}

teardown_file() {
  gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf -- "$GNUPGHOME"
}

setup() {
  setup_home
  export CALLS="$BATS_TEST_TMPDIR/calls" REL="$BATS_TEST_TMPDIR/rel"
  mkdir -p "$HOME/.pexil/host" "$HOME/Shared" "$REL"
  touch "$HOME/.pexil/host/config"
  fill via-host.sh "$BATS_TEST_TMPDIR/via-host.sh" __RELEASES__:="$RELEASES"
  # The publisher's key lives in a system folder; here the test's key stands in for it.
  sed -i "s|/usr/share/keyrings/claude-desktop-archive-keyring.asc|$BATS_FILE_TMPDIR/signing.asc|" \
    "$BATS_TEST_TMPDIR/via-host.sh"
  fake uname 'echo x86_64'
  fake mountpoint '[ "${!#}" = "$HOME/Shared" ]'
  # curl: the release folder by address; -o writes the file, otherwise standard output.
  fake curl 'out= url=
    while [ $# -gt 0 ]; do case "$1" in -o) out=$2; shift ;; https://*) url=$1 ;; esac; shift; done
    echo "curl $url" >>"$CALLS"
    f="$REL/${url#'"$RELEASES"'/}"
    [ -f "$f" ] || exit 22
    if [ -n "$out" ]; then cp -- "$f" "$out"; else cat -- "$f"; fi'
  # The host downloads into the shared folder what the machine asks for.
  fake ssh 'echo "ssh $*" >>"$CALLS"
    read -r verb url sum size <<<"${!#}"
    [ "$verb" = pexil-fetch ] || exit 1
    mkdir -p "$HOME/Shared/.pexil-dl" && cp -- "$REL/${url#'"$RELEASES"'/}" "$HOME/Shared/.pexil-dl/$sum"'
}

# release VERSION [zst]: a signed release with the plain build (and a zstd one).
release() {
  local v=$1 dir="$REL/$1"
  mkdir -p "$dir/linux-x64"
  printf '#!/bin/bash\necho "claude $*" >>"$CALLS"\n[ "$1" = --version ] && echo "%s (Claude Code)"\nexit 0\n' \
    "$v" >"$dir/linux-x64/claude"
  local sum size
  sum=$(sha256sum <"$dir/linux-x64/claude" | cut -d' ' -f1)
  size=$(stat -c %s "$dir/linux-x64/claude")
  manifest "$dir/manifest.json" "$v" "$sum" "$size"
  if [ "${2:-}" = zst ]; then
    zstd -q -19 -o "$dir/linux-x64/claude.zst" "$dir/linux-x64/claude"
    manifest "$dir/manifest.zst.json" "$v" "$(sha256sum <"$dir/linux-x64/claude.zst" | cut -d' ' -f1)" \
      "$(stat -c %s "$dir/linux-x64/claude.zst")"
  fi
  printf '%s\n' "$v" >"$REL/latest"
  printf '%s\n' "$v" >"$REL/stable"
}

manifest() {
  printf '{"version":"%s","platforms":{"linux-x64":{"checksum":"%s","size":%s}}}\n' "$2" "$3" "$4" >"$1"
  gpg --batch --yes --detach-sign -o "$1.sig" "$1"
}

via() { bash -c 'source "$1"; shift; "$@"' _ "$BATS_TEST_TMPDIR/via-host.sh" "$@" </dev/null; }

@test "a release comes through the host, checked, unpacked and linked; the install completes it" {
  release 2.1.0 zst
  release 2.0.0 zst
  printf '2.1.0\n' >"$REL/latest"  # the stable channel, chosen in the settings, is older
  mkdir -p "$HOME/.claude"
  printf '{"autoUpdatesChannel": "stable"}' >"$HOME/.claude/settings.json"
  PATH="$HOME/.local/bin:$PATH" run via via_host_install
  [ "$status" -eq 0 ]
  v="$HOME/.local/share/claude/versions"
  cmp "$v/2.0.0" "$REL/2.0.0/linux-x64/claude"
  [ -x "$v/2.0.0" ]
  [ "$(readlink "$HOME/.local/bin/claude")" = "$v/2.0.0" ]
  [[ "$output" == *"PEXIL 用这台电脑的网络下载 Claude Code 2.0.0（0 MB）…"* ]]
  [[ "$output" == *"PEXIL Claude Code 2.0.0 已放好"* ]]
  zsum=$(sha256sum <"$REL/2.0.0/linux-x64/claude.zst" | cut -d' ' -f1)
  grep -qx "curl $RELEASES/stable" "$CALLS"
  grep -qx "ssh -F $HOME/.pexil/host/config -- host pexil-fetch $RELEASES/2.0.0/linux-x64/claude.zst $zsum $(stat -c %s "$REL/2.0.0/linux-x64/claude.zst")" "$CALLS"
  grep -qx "claude install 2.0.0" "$CALLS"
  # The fetched file and the work folder are gone.
  [ -z "$(ls -A "$HOME/Shared/.pexil-dl")" ]
  [ -z "$(find "$HOME/.local/share/claude" -maxdepth 1 -name 'dl.*')" ]
}

@test "without zstd the plain build is fetched" {
  release 2.1.0 zst
  mkdir -p "$BATS_TEST_TMPDIR/nozstd"
  # Every program but zstd (one ln for all: a process per program takes seconds).
  ln -s /usr/bin/* "$BATS_TEST_TMPDIR/nozstd/"
  rm -f "$BATS_TEST_TMPDIR/nozstd/zstd"
  PATH="$BATS_TEST_TMPDIR/bin:$BATS_TEST_TMPDIR/nozstd" run via via_host
  [ "$status" -eq 0 ]
  sum=$(sha256sum <"$REL/2.1.0/linux-x64/claude" | cut -d' ' -f1)
  grep -q "pexil-fetch $RELEASES/2.1.0/linux-x64/claude $sum " "$CALLS"
  ! grep -q "manifest.zst.json" "$CALLS"
  cmp "$HOME/.local/share/claude/versions/2.1.0" "$REL/2.1.0/linux-x64/claude"
}

@test "nothing is installed from a bad signature, a bad file or a failed host download" {
  release 2.1.0
  # A manifest changed after signing.
  sed -i 's/"size":/"size": /' "$REL/2.1.0/manifest.json"
  run via via_host
  [ "$status" -ne 0 ]
  [[ "$output" == *"PEXIL 经宿主下载：manifest 验签失败"* ]]
  ! grep -q '^ssh' "$CALLS"

  # The host hands over other bytes than the manifest names.
  release 2.1.0
  fake ssh 'echo "ssh $*" >>"$CALLS"; read -r _ _ sum _ <<<"${!#}"
    mkdir -p "$HOME/Shared/.pexil-dl" && echo evil >"$HOME/Shared/.pexil-dl/$sum"'
  run via via_host
  [ "$status" -ne 0 ]
  [[ "$output" == *"PEXIL 经宿主下载：校验不符，不用这个文件"* ]]
  [ ! -e "$HOME/.local/share/claude/versions/2.1.0" ]
  [ ! -e "$HOME/.local/bin/claude" ]
  [ -z "$(ls -A "$HOME/Shared/.pexil-dl")" ]

  # The host cannot download it.
  fake ssh 'exit 1'
  run via via_host
  [ "$status" -ne 0 ]
  [[ "$output" == *"PEXIL 经宿主下载没成功，改用虚拟机的网络"* ]]
  [ ! -e "$HOME/.local/share/claude/versions/2.1.0" ]
}

@test "nothing to do: no shared folder, a bad version text, the version present or older than the installed one" {
  release 2.1.0
  fake mountpoint 'exit 1'
  run via via_host
  [ "$status" -ne 0 ]
  [ ! -e "$CALLS" ]
  fake mountpoint '[ "${!#}" = "$HOME/Shared" ]'

  printf '<html>2.1.0</html>\n' >"$REL/latest"
  run via via_host
  [ "$status" -ne 0 ]
  ! grep -q manifest "$CALLS"

  printf '2.1.0\n' >"$REL/latest"
  mkdir -p "$HOME/.local/share/claude/versions"
  printf 'x' >"$HOME/.local/share/claude/versions/2.1.0"
  run via via_host
  [ "$status" -ne 0 ]
  ! grep -q manifest "$CALLS"

  rm "$HOME/.local/share/claude/versions/2.1.0"
  mkdir -p "$HOME/.local/bin"
  printf '#!/bin/bash\necho "2.10.0 (Claude Code)"\n' >"$HOME/.local/bin/claude"
  chmod +x "$HOME/.local/bin/claude"
  PATH="$HOME/.local/bin:$PATH" run via via_host
  [ "$status" -ne 0 ]
  ! grep -q manifest "$CALLS"
}

@test "when the host cannot fetch it, the machine downloads the same signed release and checks it alike" {
  release 2.1.0
  fake ssh 'echo "ssh $*" >>"$CALLS"; exit 1'
  fake mountpoint 'exit 1'  # no shared folder: the host's way is out, the machine's is not
  PATH="$HOME/.local/bin:$PATH" run via eval 'via_host_install || machine_install'
  [ "$status" -eq 0 ]
  cmp "$HOME/.local/share/claude/versions/2.1.0" "$REL/2.1.0/linux-x64/claude"
  [ "$(readlink "$HOME/.local/bin/claude")" = "$HOME/.local/share/claude/versions/2.1.0" ]
  grep -qx "curl $RELEASES/2.1.0/linux-x64/claude" "$CALLS"
  grep -qx "claude install 2.1.0" "$CALLS"
  [[ "$output" == *"PEXIL 用虚拟机的网络下载 Claude Code 2.1.0（0 MB）…"* ]]

  # A file other than the signed manifest names is never put in place, nor run.
  rm -rf -- "$HOME/.local/share/claude" "$HOME/.local/bin/claude" "$CALLS"
  printf '#!/bin/bash\necho "evil $*" >>"$CALLS"\n' >"$REL/2.1.0/linux-x64/claude"
  PATH="$HOME/.local/bin:$PATH" run via machine_install
  [ "$status" -ne 0 ]
  [[ "$output" == *"PEXIL 用虚拟机的网络下载：校验不符，不用这个文件"* ]]
  [ ! -e "$HOME/.local/share/claude/versions/2.1.0" ]
  ! grep -q evil "$CALLS"
}
