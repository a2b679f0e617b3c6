#!/bin/sh
# No Windows program is run by this build: nothing in the client, the machine's programs, the
# stand-ins, the scripts or the page names PowerShell, taskkill, tasklist, icacls, reg,
# explorer, rundll32, cmd or a program file ending in .exe. Excepted: the platform layer's
# texts kept for a port to Windows (its Windows text builders), the page's names of
# highlighting languages, and the vendored libraries. Prints each finding; exits 1 on any.
cd "$(dirname "$0")/../.." || exit 2
q="[\"']"
# Names in any case; the command-line tools as command lines spell them (the coding agent's
# tool TaskList is no program).
found=$( {
  grep -rnIiE -e 'powershell|pwsh|icacls|rundll32|explorer\.exe|cmd\.exe' -e "[A-Za-z0-9_-]\\.exe($q|[[:space:]]|\$)" \
    src vm sim scripts ui
  grep -rnIE -e "\\b(taskkill|tasklist)\\b" -e "${q}(reg|explorer)(\\.exe)?$q|\\breg (query|add|delete)\\b" \
    src vm sim scripts ui
} | grep -vE '^(src/platform/(src/windows_text\.cpp|src/ps_wrapper_text\.hpp|include/pexil/platform/windows_text\.hpp)|ui/vendor/|ui/chat/markdown\.js):')
if [ -n "$found" ]; then
  echo "Windows programs named outside the platform layer's Windows texts:"
  echo "$found"
  exit 1
fi
