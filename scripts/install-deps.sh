#!/usr/bin/env bash
# Installs what Quillshare needs (Debian 12), for one of two uses:
#   install-deps.sh console   build and run the programs (console, server, tour)
#   install-deps.sh tests     that, and what the test suites need (the default):
#                             every client the end-to-end suites drive, which
#                             fail under CI=true when one is missing
set -euo pipefail
what=${1:-tests}
console_packages=(
  cmake ninja-build g++ pkg-config    # toolchain
  qt6-base-dev                        # Qt 6 Core and Widgets (with the display plugins)
  libgnutls28-dev                     # TLS: FTP over TLS, the certificate made on first start
  libcurl4-gnutls-dev                 # the link mailer's SMTP (the GnuTLS build: one TLS stack)
  libhttp-parser-dev                  # web access: reading HTTP requests
  libarchive-dev                      # web access: a folder as one zip
  libminiupnpc-dev libnatpmp-dev      # reach: mapping ports on the home router (UPnP IGD, NAT-PMP)
  libavahi-client-dev                 # reach: announcing the share on the LAN (DNS-SD)
  libqrencode-dev                     # reach: the friend's link as a QR code
  netbase                             # /etc/services: the "ftp" service name
)
test_packages=(
  libgtest-dev libgmock-dev           # unit tests
  python3 curl lftp                   # end-to-end tests with real FTP clients (plain and TLS)
  wget tnftp ncftp rclone             # more real clients (tests/e2e/test_clients.py)
  clang libclang-rt-14-dev            # fuzzers (libFuzzer) and sanitizers
  python3-aiosmtpd openssl            # mailer tests: an SMTP relay on loopback
  dpkg-dev desktop-file-utils         # the Debian package and its menu entries
  clang-format                        # the sources follow .clang-format (scripts/check-format.sh)
  chromium chromium-driver python3-selenium  # web access in a headless browser
  iproute2 iptables miniupnpd miniupnpd-iptables miniupnpc natpmpc  # a home router in network namespaces
  avahi-daemon avahi-utils dbus       # DNS-SD: a private daemon and a browser
  zbar-tools                          # reading the QR codes back
  litmus cadaver gvfs gvfs-backends libglib2.0-bin  # WebDAV clients and conformance
  apache2 lighttpd                    # benchmark peers for the web side
)
case $what in
  console) packages=("${console_packages[@]}") ;;
  tests) packages=("${console_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [console|tests]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # Daemons among these (the router, Avahi, the web peers) are started by the
  # tests and benchmarks that need them, never by the install: a policy that
  # refuses service starts is in place while it runs, unless one exists.
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    made_policy=1
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  [ -z "$made_policy" ] || $sudo rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
fi
