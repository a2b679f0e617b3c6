# shellcheck shell=bash
# signed_release HOW: fetches the newest Claude Code release and installs it, HOW being "host"
# (the host downloads the file into the shared folder) or "machine" (this machine's own
# network). Either way the manifest's signature and the file's digest are checked before
# anything runs: nothing downloaded runs unchecked. Succeeds only when it installed a new
# version.
signed_release() (
  set -u
  how=$1
  cfg="$HOME/.pexil/host/config"
  key=/usr/share/keyrings/claude-desktop-archive-keyring.asc
  releases=__RELEASES__
  vdir="$HOME/.local/share/claude/versions"
  if [ "$how" = host ]; then tag=经宿主下载; else tag=用虚拟机的网络下载; fi
  [ -r "$key" ] || exit 1
  if [ "$how" = host ]; then
    [ -f "$cfg" ] || exit 1
    mountpoint -q -- "$HOME/Shared" || exit 1
  fi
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
  if ! signed manifest.json; then echo "PEXIL $tag：manifest 验签失败"; exit 1; fi
  read -r sum size < <(field manifest.json) || exit 1
  file=claude fsum=$sum fsize=$size
  if command -v zstd >/dev/null && signed manifest.zst.json; then
    if read -r zsum zsize < <(field manifest.zst.json) && [ -n "$zsum" ] && [ -n "$zsize" ]; then
      file=claude.zst fsum=$zsum fsize=$zsize
    fi
  fi
  for v in "$sum" "$fsum"; do [[ "$v" =~ ^[0-9a-f]{64}$ ]] || exit 1; done
  for v in "$size" "$fsize"; do [[ "$v" =~ ^[0-9]+$ ]] || exit 1; done
  if [ "$how" = host ]; then
    echo "PEXIL 用这台电脑的网络下载 Claude Code $version（$((fsize / 1048576)) MB）…"
    fetched="$HOME/Shared/.pexil-dl/$fsum"
    if ! timeout 1800 ssh -F "$cfg" -- host "pexil-fetch $releases/$version/$platform/$file $fsum $fsize" </dev/null; then
      echo "PEXIL 经宿主下载没成功，改用虚拟机的网络"
      exit 1
    fi
    cp -- "$fetched" "$work/$file" || exit 1
  else
    echo "PEXIL 用虚拟机的网络下载 Claude Code $version（$((fsize / 1048576)) MB）…"
    if ! curl -fsSL --proto '=https' --tlsv1.2 --retry 2 --max-time 1800 -o "$work/$file" \
      "$releases/$version/$platform/$file"; then
      echo "PEXIL 用虚拟机的网络下载没成功"
      exit 1
    fi
  fi
  bad() { echo "PEXIL $tag：校验不符，不用这个文件"; exit 1; }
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

via_host() { signed_release host; }

# install_new: completes the installation of the version just put in place; succeeds when
# claude is found.
install_new() {
  local v
  hash -r
  v=$("$HOME/.local/bin/claude" --version 2>/dev/null | head -n1 | grep -oE '^[0-9]+\.[0-9]+\.[0-9]+[^ ]*')
  "$HOME/.local/bin/claude" install "$v" </dev/null
  hash -r
  command -v claude >/dev/null
}

# via_host_install: first installation through the host.
via_host_install() { via_host && install_new; }

# machine_install: first installation of the same signed release over this machine's own
# network, when the host could not fetch it.
machine_install() { signed_release machine && install_new; }
