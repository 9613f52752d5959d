#!/bin/sh
# localize.sh HOST_OBJECT CLIENT_ARCHIVE OUTPUT
# Copies the host bindings' object to OUTPUT with every global symbol that
# the client bindings define too (strong definitions) made local.
set -e
# NM and OBJCOPY: the target's tools in a cross build.
NM=${NM:-nm}
OBJCOPY=${OBJCOPY:-objcopy}
host=$1
client=$2
out=$3
"$NM" --defined-only -g "$host" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u > "$out.host"
"$NM" --defined-only -g "$client" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u > "$out.client"
comm -12 "$out.host" "$out.client" > "$out.syms"
"$OBJCOPY" --localize-symbols="$out.syms" "$host" "$out"
rm -f "$out.host" "$out.client"
