#!/usr/bin/env bash
# Two builds of recon-bench side by side:
#   bench/deflate/recon_ab.sh N BEFORE AFTER FILE...
# Runs BEFORE and AFTER alternately N times on each file and prints a table
# row per file: uncompressed MB, the record's bytes (AFTER), make and
# rebuild MB/s before -> after from the least CPU time of the N runs, and
# whether both builds wrote the same record (its CRC-32).
set -u
n=$1; before=$2; after=$3; shift 3
field() { grep -o "$1 [0-9.]*s" | tr -dc '0-9.\n'; }
least() { grep . | sort -g | head -1; }
for f in "$@"; do
    mb=""; rb=""; ma=""; ra=""
    for _ in $(seq "$n"); do
        ob=$("$before" "$f"); oa=$("$after" "$f")
        mb+="$(echo "$ob" | field make)"$'\n'; rb+="$(echo "$ob" | field rebuild)"$'\n'
        ma+="$(echo "$oa" | field make)"$'\n'; ra+="$(echo "$oa" | field rebuild)"$'\n'
    done
    data=$(echo "$oa" | grep -o "data [0-9]*" | awk '{print $2}')
    record=$(echo "$oa" | grep -o "record [0-9]*" | head -1 | awk '{print $2}')
    same=DIFFERENT
    [ "$(echo "$ob" | grep -o 'record crc [0-9a-f]*')" = "$(echo "$oa" | grep -o 'record crc [0-9a-f]*')" ] && same=same
    awk -v f="$(basename "$f")" -v d="$data" -v rec="$record" -v s="$same" \
        -v m1="$(echo "$mb" | least)" -v m2="$(echo "$ma" | least)" \
        -v r1="$(echo "$rb" | least)" -v r2="$(echo "$ra" | least)" '
        function rate(t) { return t > 0 ? sprintf("%.1f", d / 1e6 / t) : "-" }
        BEGIN { printf "| %s | %.1f | %s | %s → %s | %s → %s | %s |\n", f, d / 1e6, rec, rate(m1), rate(m2), rate(r1), rate(r2), s }'
done
