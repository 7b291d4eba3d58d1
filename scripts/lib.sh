# Sourced by the project's scripts (demo, tests, benchmark, reliability, fuzzing): the Debian
# packages they need, one way to configure and build, the certificate authority, a throwaway
# nginx on loopback and the PID namespace that keeps the updater's signals inside.

# What building the updater itself needs (the tests left out).
UPDATER_PACKAGES=(cmake make g++ pkg-config libcurl4-openssl-dev libssl-dev libsystemd-dev liblzma-dev)

# The demo: the updater, its certificate authority (python3, openssl), the publisher's signing and
# control-file and patch tools (minisign, zsync, bsdiff), the web server, and what the runs use (pgrep, kill and ps;
# unshare for the PID namespace).
DEMO_PACKAGES=("${UPDATER_PACKAGES[@]}" python3 openssl minisign zsync bsdiff nginx procps util-linux)

# A build with the tests, and everything the suites run (faketime: clocks moved for one run;
# python3-matplotlib: the adoption report's picture; rsync: the publishing guide's move of the
# server, walked by publisher.guide; systemd and man-db: systemd-analyze verify of the units the
# release archive installs, with their manual page found; strace: a run killed at each step of the
# updater's replacement of itself).
TEST_PACKAGES=("${UPDATER_PACKAGES[@]}" libgtest-dev python3 openssl procps util-linux ca-certificates minisign zsync bsdiff
  fuse3 python3-fusepy dbus-daemon dbus-bin python3-dbusmock curl nginx faketime
  python3-matplotlib rsync systemd man-db strace)

# The CDN on loopback of the test behind a cache: nginx as origin and TLS edge, Varnish between.
CACHE_PACKAGES=(nginx varnish)

# Packages whose service must not start when they are installed (installing Debian's node exporter
# starts one on port 9100 for the whole machine where systemd runs); the tests run their binaries
# themselves. ensure_packages_without_services installs them.
SERVICE_PACKAGES=(prometheus-node-exporter)

# Packages the libFuzzer targets need besides.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# missing_packages PACKAGE...: prints the ones that are not installed, on one line.
missing_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  echo "${missing[*]}"
}

# ensure_packages PACKAGE...: installs the missing ones with apt-get when run as root; otherwise
# names them and fails.
ensure_packages() {
  local missing
  read -ra missing <<<"$(missing_packages "$@")"
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "Installing ${missing[*]} ..."
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# ensure_packages_without_services PACKAGE...: as ensure_packages, with no service of theirs started
# meanwhile: a /usr/sbin/policy-rc.d that answers 101 (action forbidden) to invoke-rc.d and
# deb-systemd-invoke during the installation, removed afterwards; one that stood there already is
# left alone (it decides, as before).
ensure_packages_without_services() {
  local missing
  read -ra missing <<<"$(missing_packages "$@")"
  [ ${#missing[@]} -eq 0 ] && return 0
  local policy=/usr/sbin/policy-rc.d
  if [ "$(id -u)" -ne 0 ] || [ -e "$policy" ] || [ -L "$policy" ]; then
    ensure_packages "${missing[@]}"
    return
  fi
  printf '#!/bin/sh\n# No service starts while the tests install their packages.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  local status=0
  ensure_packages "${missing[@]}" || status=$?
  rm -f "$policy"
  return $status
}

# configure_and_build DIR TARGET [CMAKE_ARGUMENT...]: configures the project in DIR and builds
# TARGET ("all" for everything), quietly unless something fails.
configure_and_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S "$top" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)" --target "$target"
}

# free_port: a loopback TCP port P that nothing holds now, with P + 1 (the second test server's)
# free too, both below the system's range of ephemeral ports. Every outgoing connection of the
# tests (a client, the cache, a probe) is given a port from that range, so during the run none of
# them can take a test server's port: a port picked inside it could be held by a long download
# when the second server starts.
free_port() {
  python3 - <<'PICK'
import random, socket
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
candidates = list(range(max(1025, low - 12000), low - 1))
random.shuffle(candidates)
for port in candidates[:500]:
    probes = [socket.socket() for _ in range(2)]
    try:
        for offset, probe in enumerate(probes):
            probe.bind(("127.0.0.1", port + offset))
    except OSError:
        continue
    finally:
        for probe in probes:
            probe.close()
    print(port)
    break
else:
    # No room below the ephemeral range: a port the system hands out now.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        print(probe.getsockname()[1])
PICK
}

# make_pki FOLDER: the certificate authorities and server certificates that the tests use (ca.pem,
# and server.pem with server.key for localhost), made by the same maker, kept in FOLDER and made
# anew when they near their end.
make_pki() {
  python3 "$top/tests/lib/pki.py" "$1"
}

# The prefix that runs a command in a PID namespace of its own, where the only processes are the
# ones it starts: a user namespace as well when not root.
PID_NAMESPACE=(unshare --pid --fork --mount-proc)
[ "$(id -u)" -eq 0 ] || PID_NAMESPACE=(unshare --user --map-root-user --pid --fork --mount-proc)

# start_nginx WORK PORT ROOT PKI: nginx serving ROOT over HTTPS on 127.0.0.1:PORT with the cache
# headers of docs/origin-nginx.conf, with its configuration, logs, temporary files and pid file in
# WORK. Each request is logged in
# WORK/access.log as "connection reused-session status bytes-sent request".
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
  log_format counted '\$connection \$ssl_session_reused \$status \$body_bytes_sent "\$request"';
  access_log $work/access.log counted;
  sendfile on;
  keepalive_timeout 30s;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  types { text/plain txt; application/octet-stream lin bin; }
  include $top/docs/origin-nginx-map.conf;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $root;
    include $top/docs/origin-nginx.conf;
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
