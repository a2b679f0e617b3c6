#!/bin/bash -l
# Session launcher: the host launcher logs in and runs this with the user's host folder and
# arguments. Checks the bridge stage by stage (exit 80..84 on a stage failure), mounts the host
# folder and starts the coding agent there.
set -u
d="$HOME/.pexil/host"
cli=__CLI__
paste_hint=__PASTE__
host_os=__OS__
here_tag=__HERE__
script_lang=__LANG__
log_file="$d/session.log"
check=0

log() {
  [ -d "$d" ] || return 0
  if [ "$(stat -c %s -- "$log_file" 2>/dev/null || echo 0)" -gt 1048576 ]; then
    mv -f -- "$log_file" "$log_file.1"
  fi
  printf '%s [%s] %s\n' "$(date '+%F %T')" "$$" "$*" >>"$log_file" 2>/dev/null
}
pass() {
  log "$1"
  if [ "$check" -eq 1 ]; then printf '  ✓ %s\n' "$1"; fi
}
fail() {
  log "失败 [$2] $3"
  printf 'PEXIL [%s] %s\n' "$2" "$3" >&2
  exit "$1"
}
# decode ARG: prints the text of "x" + base64, followed by "." so trailing newlines survive.
decode() {
  case "$1" in x*) ;; *) return 1 ;; esac
  printf '%s' "${1#x}" | base64 -d 2>/dev/null && printf .
}
tips() {
  printf '%s\n' "──── PEXIL 本机执行CC 小贴士 ────" \
    "· 命令：这台电脑上注册了 $cli，在任何文件夹新开终端都能用，重名了可以在客户端「本机执行CC」里改" \
    "· Claude Code 在虚拟机里运行和联网，读写的是你这个文件夹，命令在这台电脑上执行" \
    "· 复制：用鼠标选中文字就复制好了" \
    "· 粘贴：$paste_hint" \
    "· 第一次要登录 Claude，登录页面会在虚拟机窗口里打开" \
    "· 出问题了：运行 cc --pexil-check 逐项检查" \
    "─────────────────────────────────"
}

__FIX_CLAUDE__

__VIA_HOST__

if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
if [ "$#" -lt 2 ]; then
  fail 80 "虚拟机·参数" "参数不对（宿主命令和虚拟机里的脚本版本不一致？重启 PEXIL 客户端）"
fi
v=$(decode "$1") || fail 80 "虚拟机·参数" "参数解码失败"
hostdir=${v%.}
v=$(decode "$2") || fail 80 "虚拟机·参数" "参数解码失败"
sftpdir=${v%.}
shift 2
args=()
for a in "$@"; do
  v=$(decode "$a") || fail 80 "虚拟机·参数" "参数解码失败"
  args+=("${v%.}")
done

if [ "${#args[@]}" -gt 0 ] && [ "${args[0]}" = --pexil-tips ]; then
  tips >&2
  exit 0
fi

if [ "$check" -eq 1 ]; then
  log "开始：宿主文件夹 $hostdir，参数 ${#args[@]} 个，检查模式"
  printf 'PEXIL 检查：%s\n' "$hostdir"
else
  log "开始：宿主文件夹 $hostdir，参数 ${#args[@]} 个"
fi
pass "宿主 → 虚拟机 ssh 登录正常"

# V1: the bridge is set up.
if [ ! -f "$d/config" ] || [ ! -f "$d/identity" ]; then
  fail 81 "虚拟机·配置" "本机执行的配置不在（~/.pexil/host/config）：在 PEXIL 客户端里打开这台虚拟机的「本机执行」，等显示已就绪"
fi
pass "本机执行配置在"

# V2: this machine can run a command on the host.
export PEXIL_HOST_CWD="$hostdir"
if ! out=$(printf 'exit 0\n' | timeout 20 ssh -F "$d/config" -- host-script 2>&1); then
  fail 82 "虚拟机·连回宿主" "虚拟机连不回这台电脑（$(printf '%s' "$out" | head -c 300 | tr '\n' ' ')）：客户端和虚拟机的连接可能刚断，等几秒、看客户端里「本机执行」的状态后再试"
fi
pass "虚拟机 → 宿主执行正常（工作目录 $hostdir）"

# The background preparation may still be installing what the session needs.
if [ -x "$d/prepare" ] && [ -e "$d/prepare.lock" ] && ! flock -n "$d/prepare.lock" true; then
  state=$(cat -- "$d/prepare.state" 2>/dev/null)
  printf 'PEXIL 正在给虚拟机安装 %s，大约 1 分钟（只有第一次或软件丢了才装）…\n' "${state#installing:}" >&2
  log "等后台准备"
  n=0
  while [ "$n" -lt 600 ] && ! flock -n "$d/prepare.lock" true; do
    sleep 1
    n=$((n + 1))
  done
fi
state=$(cat -- "$d/prepare.state" 2>/dev/null)
case "$state" in
  ok) pass "后台准备已完成" ;;
  fail:*)
    log "后台准备失败：${state#fail:}"
    printf 'PEXIL [虚拟机·准备] 提示：%s（详情看虚拟机里 ~/.pexil/host/prepare.log）\n' "${state#fail:}" >&2
    ;;
esac

# V3: mount the host folder.
src=${sftpdir%/}
name=${src##*/}
name=${name//:/}
name=$(printf '%s' "$name" | LC_ALL=C.UTF-8 sed 's/[^A-Za-z0-9._-]/_/g')
[ -n "$name" ] || name=root
m="$HOME/HostProjects/$name-$(printf '%s' "$sftpdir" | md5sum | cut -c1-6)"
mkdir -p -- "$m" || fail 83 "虚拟机·挂载" "建不了目录 $m"
if mountpoint -q -- "$m" && ! timeout 5 ls -- "$m" >/dev/null 2>&1; then
  log "旧挂载已失效，卸载 $m"
  fusermount3 -uz "$m" 2>/dev/null || fusermount -uz "$m" 2>/dev/null
fi
mounted=0
if mountpoint -q -- "$m"; then
  mounted=1
  pass "宿主文件夹已挂在 $m（沿用）"
elif ! command -v sshfs >/dev/null; then
  log "没有 sshfs，不挂载"
  echo "PEXIL [虚拟机·挂载] 提示：虚拟机里没有 sshfs（sudo apt install sshfs），工具会经 ssh 读写文件，慢一些。" >&2
elif sshfs -F "$d/config" "host:$sftpdir" "$m" -o reconnect,ServerAliveInterval=10,idmap=user,follow_symlinks </dev/null 2>"$d/sshfs.err"; then
  mounted=1
  pass "宿主文件夹已挂到 $m"
else
  e=$(head -c 300 -- "$d/sshfs.err" | tr '\n' ' ')
  log "挂载失败：$e"
  echo "PEXIL [虚拟机·挂载] 提示：没能把这个文件夹挂进虚拟机（$e），工具会经 ssh 读写文件，慢一些。" >&2
fi
cd -- "$m" || fail 83 "虚拟机·挂载" "进不了 $m"

# V4: the start command exists.
export PATH="$d/clip:$HOME/.local/bin:$PATH"
cmdtext=$(cat -- "$d/command" 2>/dev/null)
[ -n "$cmdtext" ] || cmdtext=claude
read -r prog _ <<<"$cmdtext"
if [ "$prog" = claude ]; then fix_claude; fi
if ! command -v -- "$prog" >/dev/null 2>&1; then
  if [ "$check" -eq 1 ]; then
    fail 84 "虚拟机·启动命令" "虚拟机里找不到 $prog"
  elif [ "$prog" = claude ]; then
    # Asked only at a terminal: a chat session's input is its messages, and the line read
    # here would be its first one, lost.
    answer=
    if [ -t 0 ]; then
      printf '虚拟机里还没装 Claude Code，现在安装吗？[Y/n] '
      read -r answer || answer=
    fi
    case "$answer" in [nN]*) fail 84 "虚拟机·启动命令" "没有安装 Claude Code" ;; esac
    log "安装 Claude Code"
    if ! via_host_install && ! machine_install; then
      fail 84 "虚拟机·启动命令" "Claude Code 安装失败（看上面的输出；虚拟机的网络是否正常）"
    fi
    hash -r
    command -v claude >/dev/null 2>&1 || fail 84 "虚拟机·启动命令" "装完了还是找不到 claude"
  else
    fail 84 "虚拟机·启动命令" "虚拟机里找不到命令 $prog（在 PEXIL 客户端「本机执行」里改启动命令）"
  fi
fi
pass "启动命令：$cmdtext（$(command -v -- "$prog")）"

# Login pages open on the machine's own desktop, with the machine's network.
if [ -z "${DISPLAY:-}" ] && [ -S /tmp/.X11-unix/X0 ]; then
  export DISPLAY=:0
  if [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY="$HOME/.Xauthority"; fi
  pass "浏览器：在虚拟机窗口里打开（DISPLAY=:0）"
elif [ -n "${DISPLAY:-}" ]; then
  pass "浏览器：$DISPLAY"
else
  pass "浏览器：没有虚拟机桌面，登录链接只显示在终端里"
fi
# With a display the agent copies through xclip (and so the clipboard wrapper).
if [ -n "${DISPLAY:-}" ]; then
  unset SSH_CONNECTION SSH_CLIENT SSH_TTY
  pass "剪贴板：复制经 xclip 同时送到宿主剪贴板"
else
  pass "剪贴板：没有虚拟机桌面，复制只能靠终端自己（OSC 52）"
fi

if [ "$check" -eq 1 ]; then
  echo "全部正常。"
  exit 0
fi

# V5: start.
if [ "$mounted" -eq 1 ]; then
  where="That folder is mounted live in this VM at \`$m\`, which is your working directory: read, search and edit its files directly with your own tools (they are the host's files)."
else
  where="That folder is NOT mounted in this VM: read and write its files on the host through ssh as well."
fi
prompt="PEXIL host session: the user started you from the folder \`$hostdir\` on their own computer (the host, $host_os). $where Run every command (builds, tests, git, package managers, scripts) on the host, never in this VM: \`ssh -F ~/.pexil/host/config host-script <<'$here_tag'\` ... \`$here_tag\`, written in $script_lang; it starts in \`$hostdir\` automatically. See the PEXIL host execution block in your global instructions for details."
export PEXIL_SESSION_PROMPT="$prompt"
export DISABLE_AUTOUPDATER=1
extra=()
if [ "${prog##*/}" = claude ]; then extra=(--append-system-prompt "$prompt"); fi

show_tips=1
for a in "${args[@]}"; do
  case "$a" in -p | --print) show_tips=0 ;; esac
done
if [ "$show_tips" -eq 1 ]; then
  sum=$(tips | cksum | cut -d' ' -f1)
  if [ "$sum" != "$(cat -- "$d/tips_seen" 2>/dev/null)" ]; then
    tips >&2
    if [ -t 0 ] && [ -t 2 ]; then
      printf '按任意键继续…' >&2
      read -r -s -n 1 _ </dev/tty
      echo >&2
    fi
    printf '%s' "$sum" >"$d/tips_seen"
  fi
fi

log "启动：$cmdtext"
started=$SECONDS
# The command text may carry options of its own; the arguments follow it unchanged.
bash -c "$cmdtext \"\$@\"" "$prog" "${extra[@]}" "${args[@]}"
status=$?
log "结束：退出码 $status，$((SECONDS - started)) 秒"
exit "$status"
