#!/bin/sh
# Installs gamedig from the lockfile beside this script (once, into the build
# tree's test folder) and queries 127.0.0.1:<port> with it. Exits 77 when
# node or npm is missing, so that the test is skipped with this message.
set -e
port="$1"
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "node and npm are not installed; the gamedig check is skipped"
  exit 77
fi
work="${TF_GAMEDIG_DIR:-${TF_TEST_TMP:-${TMPDIR:-/tmp}}/gamedig-5.3.3}"
if [ ! -f "$work/node_modules/gamedig/package.json" ] || ! cmp -s "$here/package-lock.json" "$work/package-lock.json"; then
  mkdir -p "$work"
  cp "$here/package.json" "$here/package-lock.json" "$here/query.mjs" "$work/"
  if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1); then
    echo "npm ci of gamedig failed (no registry access?); the gamedig check is skipped"
    exit 77
  fi
fi
cp "$here/query.mjs" "$work/query.mjs"
cd "$work" && exec node query.mjs "$port"
