#!/bin/sh
# Runs one command line (the arguments) or one script (standard input) on the host, in its shell.
cfg="$HOME/.pexil/host/config"
if [ ! -f "$cfg" ]; then
  echo "hostx：本机执行没有开启（在 PEXIL 客户端里这台虚拟机的「本机执行」里打开）" >&2
  exit 255
fi
if [ "$#" -eq 0 ]; then
  exec ssh -F "$cfg" -- host-script
fi
# One command line, exactly as given: ssh would join the words the same way, but a command
# line starting with "-" must not be read as an ssh option.
IFS=' '
exec ssh -F "$cfg" -- host "$*"
