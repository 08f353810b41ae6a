#!/usr/bin/env bash
# Makes the certificates the TLS tests use, with the openssl command line, into <dir>:
#   ca.pem          a test certificate authority (its key ca.key signs the server's)
#   server.pem      the server's certificate for localhost and 127.0.0.1, signed by the CA
#   server.key      the server's private key, unencrypted (PKCS#8)
#   server-enc.key  the same key as encrypted PKCS#8 (password "orvandel-test")
#   server-enc-trad.key  the same key encrypted in the traditional PEM form (Proc-Type and
#                   DEK-Info headers, same password)
# Keys are made fresh on every run and never kept in the repository.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
ec=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256)
openssl genpkey "${ec[@]}" -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -sha256 -days 30 -subj "/CN=Orvandel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem 2>/dev/null
openssl genpkey "${ec[@]}" -out server.key 2>/dev/null
openssl req -new -key server.key -subj "/CN=localhost" -out server.csr 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
  -extfile server.ext -out server.pem 2>/dev/null
openssl pkcs8 -topk8 -in server.key -v2 aes-256-cbc -passout pass:orvandel-test -out server-enc.key
openssl ec -in server.key -aes256 -passout pass:orvandel-test -out server-enc-trad.key 2>/dev/null
grep -q '^Proc-Type: 4,ENCRYPTED' server-enc-trad.key
rm -f server.csr server.ext ca.srl
