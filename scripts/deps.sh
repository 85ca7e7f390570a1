#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local relays need, only when some are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-19 libclang-rt-19-dev lld-19
  libasio-dev nlohmann-json3-dev libfmt-dev libssl-dev libsodium-dev
  libgnutls28-dev gnutls-bin libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libnghttp2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ca-certificates iproute2 iputils-ping wireguard-go wireguard-tools ngtcp2-server nghttp2-server iperf3
  python3 python3-cryptography openssl nftables
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libbrotli-dev webkit2gtk-driver xvfb xauth
  python3-dbusmock python3-h2
  libcurl4-openssl-dev libsecret-1-dev dbus-daemon gnome-keyring curl
  chromium fonts-noto-core fonts-noto-cjk
  minisign libayatana-appindicator3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
