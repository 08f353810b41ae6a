#!/bin/sh
# Regenerates javamath_vectors.txt from Java's StrictMath. Needs a JDK; run by hand.
set -e
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
javac -d "$tmp" "$here/GenJavaMath.java"
java -cp "$tmp" GenJavaMath "$here/javamath_vectors.txt"
rm -rf "$tmp"
