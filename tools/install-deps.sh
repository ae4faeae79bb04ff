#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent) and the page's npm packages.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$root/tools/debian-packages.txt")
missing=()
for pkg in "${wanted[@]}"; do
  # nodejs/npm may come from elsewhere on a developer machine: a working binary is enough.
  case "$pkg" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, and the reference MCP server that the assistant's tests talk to; each
# installed again only when its lock file changed.
for dir in "$root/web" "$root/tests/mcp-reference"; do
  if [[ -f "$dir/package-lock.json" ]]; then
    stamp="$dir/node_modules/.velkora-lock-stamp"
    if [[ ! -f "$stamp" ]] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
