#!/bin/bash
# Clipboard wrapper, installed as both xclip and xsel ahead of the real tools: text copied in
# the machine also goes to the host's clipboard, and an image paste reads the host's image.
# The host never holds up or fails the caller.
d="$HOME/.pexil/host"
me=${0##*/}

real=
IFS=: read -ra path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
  [[ -n $dir && $dir != "$d/clip" ]] || continue
  c="$dir/$me"
  if [ -f "$c" ] && [ -x "$c" ] && ! [ "$c" -ef "$0" ]; then
    real=$c
    break
  fi
done

reading=0 host=1 target=
if [ "$me" = xsel ]; then
  for a in "$@"; do
    case "$a" in
      --output) reading=1 ;;
      --primary | --secondary | -p | -s) host=0 ;;
      --*) ;;
      -*o*) reading=1 ;;
    esac
  done
else
  prev=
  for a in "$@"; do
    case "$prev" in
      -selection | -sel) case "$a" in c*) host=1 ;; *) host=0 ;; esac ;;
      -t | -target) target=$a ;;
    esac
    case "$a" in -o | -out) reading=1 ;; esac
    prev=$a
  done
fi
text=1
case "$target" in
  "" | text/* | UTF8_STRING | STRING | TEXT) ;;
  *) text=0 ;;
esac

stamp() { date '+%F %T'; }

# Image paste: the coding agent asks for TARGETS, then for image/png.
if [ "$me" = xclip ] && [ "$reading" -eq 1 ] && [ "$host" -eq 1 ] && [ -f "$d/config" ] &&
  [ -s "$d/host-img-cmd" ] && { [ "$target" = TARGETS ] || [ "$target" = image/png ]; }; then
  png="$d/host-clip.png"
  if [ "$target" = image/png ] && [ -s "$png" ] &&
    [ $(($(date +%s) - $(stat -c %Y -- "$png"))) -lt 3 ]; then
    cat -- "$png"
    exit 0
  fi
  if timeout 10 ssh -F "$d/config" -- host "$(cat -- "$d/host-img-cmd")" </dev/null 2>>"$d/clip.err" |
    tr -d '\r\n ' | base64 -d >"$png.tmp" 2>/dev/null && [ -s "$png.tmp" ]; then
    mv -f -- "$png.tmp" "$png"
    printf '%s 从宿主剪贴板取到图片 %s 字节\n' "$(stamp)" "$(stat -c %s -- "$png")" >>"$d/session.log"
    if [ "$target" = TARGETS ]; then printf 'TARGETS\nimage/png\n'; else cat -- "$png"; fi
    exit 0
  fi
  rm -f -- "$png" "$png.tmp"
fi

if [ "$reading" -eq 1 ] || [ "$text" -eq 0 ]; then
  [ -n "$real" ] || exit 1
  exec "$real" "$@"
fi

tmp=$(mktemp "${TMPDIR:-/tmp}/pexil-clip.XXXXXX") || exit 1
cat >"$tmp"
if [ -n "$real" ]; then
  "$real" "$@" <"$tmp" >/dev/null 2>&1
fi
if [ "$host" -eq 1 ] && [ -f "$d/config" ] && [ -s "$d/host-clip-cmd" ]; then
  (
    n=$(stat -c %s -- "$tmp")
    if timeout 10 ssh -F "$d/config" -- host "$(cat -- "$d/host-clip-cmd")" <"$tmp" >/dev/null 2>>"$d/clip.err"; then
      said="复制 $n 字节到宿主剪贴板"
    else
      said="复制到宿主剪贴板失败（$(tail -c 200 -- "$d/clip.err" 2>/dev/null | tr '\n' ' ')）"
    fi
    # The staged copy goes before the line: the line says the copy is done.
    rm -f -- "$tmp"
    printf '%s %s\n' "$(stamp)" "$said" >>"$d/session.log"
  ) </dev/null >/dev/null 2>&1 &
else
  rm -f -- "$tmp"
fi
exit 0
