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
  libmicrohttpd-dev                   # web access (HTTP)
  libarchive-dev                      # web access: a folder as one zip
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
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
