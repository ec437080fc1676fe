#!/usr/bin/env bash
# Patches between consecutive npm releases, made and applied as a mirror
# would:
#   bench/npm_pairs.sh PAKREV DIR PICKS
# PICKS: lines NAME@VERSION. For each, the release just before VERSION is
# looked up (npm view) and both are packed into DIR/tgz (npm pack; kept
# between runs). pakrev -m makes the patch, pakrev -p rebuilds the new
# package from the old one alone. One line per pair: the exit status and
# wall seconds of make and apply, patch and package bytes, whether the
# rebuilt package is byte-identical, and how it is recompressed.
set -u
pakrev=$(realpath "$1"); dir=$2; picks=$(realpath "$3")
mkdir -p "$dir/tgz" "$dir/work"
cd "$dir" || exit 1
export PATH="$(dirname "$pakrev"):$PATH"
file_of() { echo "$1" | sed 's/^@//; s#/#-#; s/@\([^@]*\)$/-\1/'; }
while read -r pick; do
    name=${pick%@*}; new=${pick##*@}
    old=$(timeout 60 npm view "$name" versions --json 2>/dev/null | python3 -c '
import json, sys
vs = json.load(sys.stdin)
vs = [vs] if isinstance(vs, str) else vs
v = sys.argv[1]
print(vs[vs.index(v) - 1] if v in vs and vs.index(v) > 0 else "")' "$new")
    if [ -z "$old" ]; then echo "$pick: no earlier release"; continue; fi
    for v in "$old" "$new"; do
        [ -f "tgz/$(file_of "$name@$v").tgz" ] || (cd tgz && timeout 300 npm pack "$name@$v" > /dev/null 2>&1)
    done
    a=$(file_of "$name@$old").tgz; b=$(file_of "$name@$new").tgz
    if [ ! -f "tgz/$a" ] || [ ! -f "tgz/$b" ]; then echo "$pick: not packed"; continue; fi
    w=work/$(file_of "$name"); rm -rf "$w"; mkdir -p "$w/pub" "$w/mirror" "$w/out"
    cp "tgz/$a" "tgz/$b" "$w/pub/"; cp "tgz/$a" "$w/mirror/"
    s=$(date +%s.%N)
    (cd "$w/pub" && timeout 900 "$pakrev" -m -v "$a" "$b" ../p.prv > ../make.out 2>&1); mrc=$?
    m=$(date +%s.%N)
    (cd "$w/out" && timeout 900 "$pakrev" -p -D ../mirror ../p.prv > ../apply.out 2>&1); arc=$?
    e=$(date +%s.%N)
    exact=no; cmp -s "$w/out/$b" "tgz/$b" && exact=yes
    how=$(grep -h -o -m1 "^reconstruction record: [0-9]* bytes\|^zlib level [0-9] memLevel [0-9]\|^pigz -.*" "$w/make.out")
    [ -n "$how" ] || how=$(grep -h -o "^compressing with gzip level [0-9]" "$w/make.out" | tail -1)
    printf "%s %s -> %s\tmake %d %.1fs\tapply %d %.1fs\tpatch %s\tnew %s\texact %s\t%s\n" "$name" "$old" "$new" \
        $mrc "$(echo "$m - $s" | bc)" $arc "$(echo "$e - $m" | bc)" "$(stat -c %s "$w/p.prv" 2>/dev/null)" \
        "$(stat -c %s "tgz/$b")" $exact "${how:-GNU gzip}"
done < "$picks"
