#!/bin/sh
# Regenerates libmath_vectors.txt from Debian's musl 1.2.3 (package musl-tools). Run by hand.
set -e
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
musl-gcc -static -O2 -ffp-contract=off -o "$tmp/gen_libmath" "$here/gen_libmath.c" -lm
"$tmp/gen_libmath" "$here/libmath_vectors.txt"
rm -rf "$tmp"
