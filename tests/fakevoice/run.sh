#!/bin/sh
# Proves the fake voice server with a real voice client (@discordjs/voice):
# installs the pinned packages when they changed, makes a test CA with the
# fake service's helper and runs prove.js with that CA trusted.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null && command -v npm >/dev/null || { echo "node and npm are needed" >&2; exit 1; }
"$here/install.sh"
ca_dir=$(mktemp -d)
trap 'rm -rf "$ca_dir"' EXIT
ca=$(cd "$here/.." && /usr/bin/python3 -c "
import sys
from fakecord.testca import make_test_ca
ca = make_test_ca(sys.argv[1])
print(ca.ca_cert, ca.server_cert, ca.server_key)" "$ca_dir")
set -- $ca
cd "$here"
NODE_EXTRA_CA_CERTS="$1" timeout 240 node prove.js --cert "$2" --key "$3"
