#!/usr/bin/env bash
# Prints the path of the current wireguard-go of Debian 12 (its backports), which batches its UDP I/O and, on
# Linux, also uses the TUN device's offloads. Fetched once into build/wireguard-go/ through an apt configuration
# of its own there: the machine's package sources and installed packages stay as they are. apt checks the
# package against the archive's signed index, as for any install.
#
#   bench/wireguard_go_current.sh        (root: apt fetches as root here)
set -euo pipefail
cd "$(dirname "$0")/.."
version=0.0.20231211-1~bpo12+1
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
top=$PWD/build/wireguard-go
bin=$top/$version/root/usr/bin/wireguard-go
if [[ -x $bin ]]; then
  echo "$bin"
  exit 0
fi
apt=$top/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$top/$version"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm-backports main" >"$apt/sources.list"
opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o Acquire::Languages=none -o APT::Sandbox::User=root -o Debug::NoLocking=1)
if ! apt-get "${opts[@]}" -qq update >&2; then
  echo "wireguard_go_current: cannot read bookworm-backports from $mirror" >&2
  exit 1
fi
rm -f "$top/$version"/*.deb
if ! (cd "$top/$version" && apt-get "${opts[@]}" -qq download "wireguard-go=$version" >&2); then
  echo "wireguard_go_current: bookworm-backports has no wireguard-go $version" >&2
  exit 1
fi
rm -rf "$top/$version/root"
dpkg-deb -x "$top/$version"/wireguard-go_*.deb "$top/$version/root"
echo "$bin"
