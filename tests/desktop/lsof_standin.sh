#!/bin/sh
# lsof -a -p PID -d txt -Fn as Apple's lsof answers it: the executable's name with every byte
# outside printable ASCII written as \xNN (the simulated host's lsof prints names raw).
set -u
pid=$3
exe=$(readlink "/proc/$pid/exe") || exit 1
printf 'p%s\nftxt\nn' "$pid"
printf '%s' "$exe" | /usr/bin/python3 -c 'import sys; b=sys.stdin.buffer.read(); sys.stdout.write("".join(chr(c) if 32 <= c < 127 else "\\x%02x" % c for c in b))'
printf '\n'
