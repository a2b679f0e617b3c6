#!/usr/bin/env bash
# Runs a test program against a private gnome-keyring-daemon. Call it under
# dbus-run-session so that the daemon and the program share a private session bus.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The password on stdin creates and unlocks the login keyring.
eval "$(printf 'pexil-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
# The daemon takes its bus name after it has printed the above. A program that asks for the
# Secret Service before that has the bus start another daemon, in the real home and without
# the login keyring, and every store then fails.
gdbus wait --session --timeout 60 org.freedesktop.secrets ||
  { echo "with_keyring.sh: gnome-keyring-daemon did not take org.freedesktop.secrets on the bus in 60 s" >&2; exit 1; }
"$@"
