# shellcheck shell=bash
# via_host: fetches a signed Claude Code release through the host's network (the host puts it
# into the shared folder) and installs it. Succeeds only when it installed a new version.
via_host() (
  set -u
  cfg="$HOME/.pexil/host/config"
  key=/usr/share/keyrings/claude-desktop-archive-keyring.asc
  releases=__RELEASES__
  vdir="$HOME/.local/share/claude/versions"
  [ -f "$cfg" ] && [ -r "$key" ] || exit 1
  mountpoint -q -- "$HOME/Shared" || exit 1
  command -v gpg >/dev/null && command -v gpgv >/dev/null && command -v python3 >/dev/null || exit 1
  case "$(uname -m)" in
    x86_64) platform=linux-x64 ;;
    aarch64) platform=linux-arm64 ;;
    *) exit 1 ;;
  esac
  channel=$(python3 -c 'import json,sys
try: print(json.load(open(sys.argv[1])).get("autoUpdatesChannel") or "")
except Exception: print("")' "$HOME/.claude/settings.json" 2>/dev/null)
  [ "$channel" = stable ] || channel=latest
  version=$(curl -fsSL --proto '=https' --max-time 30 "$releases/$channel") || exit 1
  [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[A-Za-z0-9.]+)?$ ]] || exit 1
  [ -s "$vdir/$version" ] && exit 1
  if command -v claude >/dev/null; then
    have=$(claude --version 2>/dev/null | head -n1 | grep -oE '^[0-9]+\.[0-9]+\.[0-9]+[^ ]*')
    if [ -n "$have" ] && [ "$have" != "$version" ] &&
      [ "$(printf '%s\n%s\n' "$have" "$version" | sort -V | tail -n1)" = "$have" ]; then
      exit 1
    fi
  fi
  mkdir -p -- "$vdir" "$HOME/.local/bin" || exit 1
  work=$(mktemp -d "$vdir/../dl.XXXXXX") || exit 1
  fetched=
  trap 'rm -rf -- "$work"; [ -n "$fetched" ] && rm -f -- "$fetched"' EXIT
  mkdir -m 700 "$work/gnupg" || exit 1
  gpg --homedir "$work/gnupg" --batch --yes --dearmor -o "$work/keyring.gpg" "$key" 2>/dev/null || exit 1
  signed() {
    curl -fsSL --proto '=https' --max-time 60 -o "$work/$1" "$releases/$version/$1" &&
      curl -fsSL --proto '=https' --max-time 60 -o "$work/$1.sig" "$releases/$version/$1.sig" &&
      gpgv --keyring "$work/keyring.gpg" "$work/$1.sig" "$work/$1" 2>/dev/null
  }
  field() { # manifest, then prints "checksum size" of the platform when the version matches
    python3 - "$work/$1" "$version" "$platform" <<'PY' 2>/dev/null
import json, sys
m = json.load(open(sys.argv[1]))
if m.get("version") != sys.argv[2]: sys.exit(1)
p = m["platforms"][sys.argv[3]]
print(p["checksum"], p["size"])
PY
  }
  if ! signed manifest.json; then echo "PEXIL 经宿主下载：manifest 验签失败"; exit 1; fi
  read -r sum size < <(field manifest.json) || exit 1
  file=claude fsum=$sum fsize=$size
  if command -v zstd >/dev/null && signed manifest.zst.json; then
    if read -r zsum zsize < <(field manifest.zst.json) && [ -n "$zsum" ] && [ -n "$zsize" ]; then
      file=claude.zst fsum=$zsum fsize=$zsize
    fi
  fi
  for v in "$sum" "$fsum"; do [[ "$v" =~ ^[0-9a-f]{64}$ ]] || exit 1; done
  for v in "$size" "$fsize"; do [[ "$v" =~ ^[0-9]+$ ]] || exit 1; done
  echo "PEXIL 用这台电脑的网络下载 Claude Code $version（$((fsize / 1048576)) MB）…"
  fetched="$HOME/Shared/.pexil-dl/$fsum"
  if ! timeout 1800 ssh -F "$cfg" -- host "pexil-fetch $releases/$version/$platform/$file $fsum $fsize" </dev/null; then
    echo "PEXIL 经宿主下载没成功，改用虚拟机的网络"
    exit 1
  fi
  cp -- "$fetched" "$work/$file" || exit 1
  bad() { echo "PEXIL 经宿主下载：校验不符，不用这个文件"; exit 1; }
  [ "$(sha256sum <"$work/$file" | cut -d' ' -f1)" = "$fsum" ] || bad
  if [ "$file" = claude.zst ]; then
    zstd -dc -- "$work/$file" | head -c "$size" >"$work/claude.bin" || bad
  else
    mv -- "$work/$file" "$work/claude.bin" || exit 1
  fi
  [ "$(sha256sum <"$work/claude.bin" | cut -d' ' -f1)" = "$sum" ] || bad
  chmod 755 "$work/claude.bin" || exit 1
  timeout 30 "$work/claude.bin" --version >/dev/null 2>&1 </dev/null || exit 1
  mv -f -- "$work/claude.bin" "$vdir/$version" || exit 1
  ln -sfn -- "$vdir/$version" "$HOME/.local/bin/claude" || exit 1
  echo "PEXIL Claude Code $version 已放好"
)

# via_host_install: first installation through the host; succeeds when claude is found.
via_host_install() {
  local v
  via_host || return 1
  hash -r
  v=$("$HOME/.local/bin/claude" --version 2>/dev/null | head -n1 | grep -oE '^[0-9]+\.[0-9]+\.[0-9]+[^ ]*')
  "$HOME/.local/bin/claude" install "$v" </dev/null
  hash -r
  command -v claude >/dev/null
}

# publisher_install: the publisher's install script over verified HTTPS, saved whole before it
# runs (a cut-off download never runs half a script).
publisher_install() {
  local installer rc
  installer=$(mktemp) || return 1
  curl -fsSL --proto '=https' --tlsv1.2 --retry 2 --max-time 300 -o "$installer" __INSTALL_URL__ &&
    bash "$installer" </dev/null
  rc=$?
  rm -f -- "$installer"
  return "$rc"
}
