#!/bin/sh
# Makes throw-away TLS material for the fake control plane: a test CA, a server certificate it
# signs for the production host names and loopback, and a self-signed certificate for the same
# names that no test trusts. Usage: make_test_certificates.sh OUTPUT_DIR
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
names="subjectAltName=DNS:app.tessaryn.com,DNS:tessaryn.com,DNS:localhost,IP:127.0.0.1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

openssl req -x509 $ec -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Tessaryn Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req $ec -keyout server.key -out server.csr -subj "/CN=app.tessaryn.com" 2>/dev/null
printf '%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
  "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 \
  -extfile server.ext -out server.pem 2>/dev/null

openssl req -x509 $ec -keyout foreign.key -out foreign.pem -days 825 -subj "/CN=app.tessaryn.com" \
  -addext "$names" 2>/dev/null
rm -f server.csr server.ext ca.srl
