#!/usr/bin/env bash
# Makes the TLS material for the engine's test listener in DIR:
#   ca.pem, server-cert.pem, server-key.pem   the engine's side
#   client/{ca,cert,key}.pem                  a client the engine trusts
#   wrong-ca/{ca,cert,key}.pem                the same client with a CA that
#                                             did not sign the engine's cert
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir/client" "$dir/wrong-ca"
cd "$dir"
ossl() { openssl "$@" 2>/dev/null; }

ossl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillbeck-test-ca \
  -keyout ca-key.pem -out ca.pem
ossl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillbeck-wrong-ca \
  -keyout wrong-ca-key.pem -out wrong-ca/ca.pem

ossl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server-key.pem -out server.csr
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
ossl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
  -extfile server.ext -out server-cert.pem

ossl req -newkey rsa:2048 -nodes -subj /CN=quillbeck-client -keyout client/key.pem -out client.csr
printf 'extendedKeyUsage=clientAuth\n' >client.ext
ossl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
  -extfile client.ext -out client/cert.pem
cp ca.pem client/ca.pem
cp client/cert.pem client/key.pem wrong-ca/
chmod 600 ./*key.pem client/key.pem wrong-ca/key.pem
