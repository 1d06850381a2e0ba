#!/usr/bin/env bash
# Remote BAM inputs through loopback proxies and over TLS: a CONNECT proxy
# with a Basic 407 challenge, a SOCKS5 proxy with user/password, no_proxy, and
# HTTPS against a CA made here (trusted only through QUORVANE_CA_FILE), with
# SNI and host-name checks.  Usage: net_proxy_tls.sh BAM_TOOL
source "$QV_SRC/tests/e2e/net/common.sh"

start http http_stand_in.py files "$W/srv"
HPORT=$PORT
URL=http://127.0.0.1:$HPORT/reads.bam

# 1. HTTP CONNECT proxy: the first CONNECT meets 407, the next carries Basic credentials.
start proxy proxy_stand_in.py connect --user u --password p
PPORT=$PORT
http_proxy=http://u:p@127.0.0.1:$PPORT counts "$URL"
head -1 "$W/proxy.log" | grep -q "auth=none" || fail "first CONNECT was not challenged: $(head -1 "$W/proxy.log")"
grep -q "auth=ok" "$W/proxy.log" || fail "no authenticated CONNECT"
export http_proxy=http://u:wrong@127.0.0.1:$PPORT
refused "$URL" "Proxy authentiation failed"
grep -qF "Failed to open $URL: Input/output error" "$W/err.txt" || fail "wrong proxy password: $(cat "$W/err.txt")"
# no_proxy: the host is reached directly, the (wrong) proxy is never asked.
: > "$W/proxy.log"
no_proxy=localhost,127.0.0.1 counts "$URL"
[ ! -s "$W/proxy.log" ] || fail "no_proxy host went through the proxy"
unset http_proxy

# 2. SOCKS5 proxy with user/password.
start socks proxy_stand_in.py socks5 --user su --password sp
SPORT=$PORT
http_proxy=socks5://su:sp@127.0.0.1:$SPORT counts "$URL"
grep -q "SOCKS auth ok" "$W/socks.log" || fail "SOCKS5 user/password not used"
grep -q "SOCKS connect 127.0.0.1:$HPORT" "$W/socks.log" || fail "SOCKS5 target"
http_proxy=socks5://su:bad@127.0.0.1:$SPORT refused "$URL" "Basic auth failed"
long=$(printf 'x%.0s' $(seq 300))
http_proxy=socks5://$long:sp@127.0.0.1:$SPORT refused "$URL" "SOCKS5 user name or password longer than 255 bytes"

# 3. HTTPS with a private CA.
cd "$W"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=qv test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
issue() {  # issue NAME SAN
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
issue localhost "DNS:localhost,IP:127.0.0.1"
issue elsewhere "DNS:elsewhere.invalid"
cd - > /dev/null
start tls http_stand_in.py files "$W/srv" --tls-cert "$W/localhost.pem" --tls-key "$W/localhost.key" \
  --sni-file "$W/sni.txt"
TPORT=$PORT
QUORVANE_CA_FILE=$W/ca.pem counts "https://localhost:$TPORT/reads.bam"
sort -u "$W/sni.txt" | grep -qx localhost || fail "SNI: $(sort -u "$W/sni.txt")"
QUORVANE_CA_FILE=$W/ca.pem counts "https://127.0.0.1:$TPORT/reads.bam"
# Without the override the system store does not know the CA.
refused "https://localhost:$TPORT/reads.bam" "certificate verify failed"
# A certificate for another name is refused even from the trusted CA.
start wrongname http_stand_in.py files "$W/srv" --tls-cert "$W/elsewhere.pem" --tls-key "$W/elsewhere.key"
QUORVANE_CA_FILE=$W/ca.pem refused "https://localhost:$PORT/reads.bam" "certificate verify failed"
# TLS inside both tunnels.
: > "$W/sni.txt"
QUORVANE_CA_FILE=$W/ca.pem http_proxy=http://u:p@127.0.0.1:$PPORT counts "https://localhost:$TPORT/reads.bam"
QUORVANE_CA_FILE=$W/ca.pem http_proxy=socks5://su:sp@127.0.0.1:$SPORT counts "https://localhost:$TPORT/reads.bam"
grep -qx localhost "$W/sni.txt" || fail "SNI through the tunnels"
echo "net_proxy_tls: ok"
