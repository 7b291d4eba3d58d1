# Sourced by the demo and the benchmark: a throwaway HTTPS server on loopback.

# make_pki FOLDER: a certificate authority (ca.pem) and a certificate for localhost signed by it
# (server.pem, server.key), made once and kept in FOLDER.
make_pki() {
  local pki=$1
  [ -s "$pki/server.pem" ] && return 0
  mkdir -p "$pki"
  (cd "$pki" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
      -days 3650 -subj "/CN=korvix updater local authority" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj /CN=localhost 2>/dev/null &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
      -extfile server.ext 2>/dev/null)
  chmod 644 "$pki/ca.pem"
}

# start_nginx WORK PORT ROOT PKI: nginx serving ROOT over HTTPS on 127.0.0.1:PORT, with its
# configuration, logs, temporary files and pid file in WORK.
start_nginx() {
  local work=$1 port=$2 root=$3 pki=$4
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$work/nginx-tmp"
  cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  types { text/plain txt; application/octet-stream lin bin; }
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $root;
  }
}
NGINX
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" 2>/dev/null ||
    { cat "$work/nginx-error.log" >&2; return 1; }
}

# stop_nginx WORK: stops the nginx that start_nginx started there, by its pid.
stop_nginx() {
  local work=$1
  [ -s "$work/nginx.pid" ] || return 0
  kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  local i
  for i in $(seq 50); do [ -e "$work/nginx.pid" ] || break; sleep 0.1; done
}
