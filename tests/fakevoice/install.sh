#!/bin/sh
# `npm ci` for the fake voice server, skipped when node_modules was installed
# from the same lock file (npm ci always starts from scratch). Parallel test
# workers each call this once; the lock lets one install while the others
# wait and then find the stamp current.
set -eu
cd "$(dirname "$0")"
exec 9>.install.lock
flock 9
stamp=node_modules/.installed-lock.json
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
