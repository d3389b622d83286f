#!/bin/sh
# Stand-ins for the macOS tools the Desktop operations run (ditto, codesign, spctl, syspolicy_check,
# xcrun stapler, plutil), installed into a rooted host by symbolic link and dispatched on their name.
# The "signature" is a seal file over the bundle's file names, modes and bytes, so a one-byte change
# breaks verification as a real signature would. Files under {root}/scenario make a tool misbehave.
set -u
tool=$(basename "$0")
case "$0" in
  */usr/bin/*) ROOT=${0%/usr/bin/*} ;;
  */usr/sbin/*) ROOT=${0%/usr/sbin/*} ;;
  *) ROOT=/nonexistent ;;
esac
SCEN="$ROOT/scenario"
echo "$tool $*" >> "$ROOT/calls.log"

seal_of() {
  (cd "$1" && find . ! -path ./Contents/_CodeSignature/seal ! -path ./Contents/_CodeSignature -printf '%p %m %y\n' | LC_ALL=C sort &&
   find . -type f ! -path ./Contents/_CodeSignature/seal -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum) | sha256sum | cut -d' ' -f1
}

case "$tool" in
  ditto)
    if [ "$1" = "-x" ]; then
      [ -e "$SCEN/ditto-x-fail" ] && { echo "ditto: simulated extraction failure" >&2; exit 1; }
      exec unzip -q -o "$3" -d "$4"
    fi
    # -c -k --sequesterRsrc --keepParent SRC DST
    src=$5; dst=$6
    (cd "$(dirname "$src")" && zip -qry "$dst" "$(basename "$src")") || exit 1
    if [ -e "$SCEN/ditto-c-swap" ]; then
      # Another process replaces the bundle after the installer's snapshot.
      mv "$src" "$ROOT/raced-away" && mkdir "$src" && cp -a "$ROOT/raced-away/." "$src/"
    fi
    exit 0 ;;
  codesign)
    case "$1" in
      --sign)
        shift 2; b=$1; mkdir -p "$b/Contents/_CodeSignature"; seal_of "$b" > "$b/Contents/_CodeSignature/seal"; exit 0 ;;
      --verify)
        b=$4
        [ -f "$b/Contents/_CodeSignature/seal" ] && [ "$(cat "$b/Contents/_CodeSignature/seal")" = "$(seal_of "$b")" ] && exit 0
        echo "$b: invalid signature (code or signature have been modified)" >&2; exit 1 ;;
      -d)
        b=$3
        if [ -e "$SCEN/codesign-d-steal-stage" ] && ls -d "$ROOT"/Applications/.halcyra-desktop-publish.* >/dev/null 2>&1; then
          # Takes the stage away so that the undo of the exchange cannot succeed.
          mkdir -p "$ROOT/stolen" && mv "$ROOT"/Applications/.halcyra-desktop-publish.* "$ROOT/stolen/"
          echo "TeamIdentifier=OTHERTEAM1" >&2; exit 0
        fi
        echo "Executable=$b/Contents/MacOS/Halcyra" >&2
        echo "Identifier=ai.halcyra.desktop" >&2
        if [ -f "$SCEN/codesign-d-output" ]; then cat "$SCEN/codesign-d-output" >&2; else echo "TeamIdentifier=HALCYRA123" >&2; fi
        exit 0 ;;
    esac
    exit 2 ;;
  spctl|syspolicy_check|xcrun)
    [ -e "$SCEN/$tool-fail" ] && { echo "$tool: rejected" >&2; exit 3; }
    exit 0 ;;
  lsof)
    # -a -p PID -d txt -Fn: the executable as Apple's lsof prints names, bytes outside printable
    # ASCII as \xNN.
    pid=$3
    exe=$(readlink "/proc/$pid/exe") || exit 1
    printf 'p%s\nftxt\nn' "$pid"
    printf '%s' "$exe" | /usr/bin/python3 -c 'import sys; b=sys.stdin.buffer.read(); sys.stdout.write("".join(chr(c) if 32 <= c < 127 else "\\x%02x" % c for c in b))'
    printf '\n'
    exit 0 ;;
  plutil)
    # -extract KEY raw FILE, for property lists written one element per line
    v=$(sed -n "/<key>$2<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}" "$4")
    [ -n "$v" ] || { echo "plutil: no value at [$2]" >&2; exit 1; }
    printf '%s\n' "$v"; exit 0 ;;
esac
echo "unknown stand-in $tool" >&2
exit 2
