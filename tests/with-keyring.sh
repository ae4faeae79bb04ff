#!/bin/sh
# Runs a command inside a private session bus with an unlocked keyring (gnome-keyring's Secret
# Service), with its own temporary HOME and XDG_RUNTIME_DIR, so that keyring tests never touch
# the user's keyring and leave nothing behind:
#
#   tests/with-keyring.sh <command> [args...]
#
# The keyring daemon ends with the bus when the command ends.
set -eu

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velkora-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/home" "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

status=0
dbus-run-session -- sh -c '
  # Creates the login keyring, unlocked, as the default collection. (An empty password would
  # make the daemon ask through a prompt window first.)
  printf "velkora-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    exit 125
  exec "$@"
' with-keyring "$@" || status=$?
exit "$status"
