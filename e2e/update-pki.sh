#!/bin/sh
# The test update service's trust, made once per test build folder: a certificate authority and
# the service's certificate for 127.0.0.1 (openssl), and an update-signing key pair without a
# password (minisign). The test builds trust these through their CMake settings.
#   e2e/update-pki.sh <folder>
set -eu
dir="$1"
[ -s "$dir/key.sec" ] && [ -s "$dir/server.pem" ] && exit 0
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj '/CN=Tessary test update authority' -addext 'basicConstraints=critical,CA:TRUE' \
  -addext 'keyUsage=critical,keyCertSign' 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj '/CN=127.0.0.1' 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
  -extfile server.ext 2>/dev/null
rm -f key.pub key.sec
minisign -G -W -p key.pub -s key.sec >/dev/null
