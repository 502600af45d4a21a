#!/usr/bin/env bash
# Installs the Debian packages that building and running Kestrune need (scripts/packages.run);
# with --test also those of the tests (scripts/packages.test) and the npm packages of the browser
# tests (tests/web, pinned by its lock file). Does nothing when they are all present. Installing
# needs root (or sudo).
#
#   bash scripts/setup.sh [--test]
set -euo pipefail
cd "$(dirname "$0")/.."

lists=(scripts/packages.run)
with_tests=0
case "${1:-}" in
  "") ;;
  --test) with_tests=1; lists+=(scripts/packages.test) ;;
  *) echo "usage: bash scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

packages=()
for list in "${lists[@]}"; do
  while read -r p; do [ -n "$p" ] && [ "${p#\#}" = "$p" ] && packages+=("$p"); done < "$list"
done

# A package counts as present when it is installed or an installed package provides it (a Node.js
# build that carries its own npm provides "npm").
provided=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Package}, ${Provides},\n' 2>/dev/null |
  awk '/^ii/ { $1 = ""; print }' | sed -e 's/([^)]*)//g' | tr -d ',' | tr -s ' \n' ' ') "
missing=()
for p in "${packages[@]}"; do
  [[ "$provided" == *" $p "* ]] || missing+=("$p")
done

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# A fresh machine often runs apt at boot (updates, cloud-init). apt-get is told to wait for none of
# its locks (the package lists', dpkg's frontend lock, dpkg's own, the download cache's), since it
# would wait for dpkg's without a word: a run that finds one taken says which and who holds it, and
# is tried again every two seconds, up to ten minutes in all.
lock_wait=600
apt_get() {
  local deadline=$(( $(date +%s) + lock_wait )) errors status held said=""
  errors=$(mktemp)
  while :; do
    status=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=0 "$@" 2>"$errors" || status=$?
    held=$(grep -m1 -e 'Could not get lock' -e 'Unable to lock' -e 'Unable to acquire' "$errors" | sed 's/^E: //' || true)
    if [ "$status" = 0 ] || [ -z "$held" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      echo "setup: another package manager has held apt's lock for $lock_wait s; run this again when it has finished" >&2
      return 1
    fi
    # Once per lock and holder: another line when the other program moves on to another lock.
    [ "$held" = "$said" ] ||
      echo "setup: waiting for another package manager to finish (up to $lock_wait s): $held"
    said=$held
    sleep 2
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$with_tests" = 1 ] || exit 0

# The browser tests' npm packages, exactly as the lock file pins them. Installed again only when
# the lock file changed since the last install.
web=tests/web
if [ -f $web/package-lock.json ] && ! cmp -s $web/package-lock.json $web/node_modules/.installed-lock.json; then
  echo "setup: installing the browser tests' npm packages"
  (cd $web && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  cp $web/package-lock.json $web/node_modules/.installed-lock.json
fi
