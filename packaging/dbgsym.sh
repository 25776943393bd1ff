#!/bin/sh
# dbgsym.sh PROGRAMS.deb DBGSYM_ROOT FOLDER: builds the -dbgsym package of PROGRAMS.deb in
# FOLDER, as Debian's own are: the debug files that split-debug.sh left in DBGSYM_ROOT, the
# Build-Ids of the programs, a dependency on the programs' package of the same version, an
# md5sums file, and usr/share/doc/<name>-dbgsym as a link to the programs' package's folder,
# whose copyright and changelog it shares. Writes <name>-dbgsym_<version>_<architecture>.ddeb and its .sha256.
set -eu
deb=$1
root=$2
folder=$3
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
maintainer=$(dpkg-deb -f "$deb" Maintainer)
out="$folder/$name-dbgsym_${version}_$arch.ddeb"

rm -rf "${root:?}/DEBIAN" "${root:?}/usr/share"
mkdir -p "$root/DEBIAN" "$root/usr/share/doc"
ln -s "$name" "$root/usr/share/doc/$name-dbgsym"
ids=$(cd "$root/usr/lib/debug/.build-id" && find . -name '*.debug' |
  sed 's|^\./||; s|/||; s|\.debug$||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
size=$(du -sk --apparent-size "$root/usr" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: $name-dbgsym
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $name (= $version)
Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Package-Type: ddeb
Build-Ids: $ids
Description: debug symbols for $name
CONTROL
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs -r md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
(cd "$(dirname "$out")" && base=$(basename "$out") && sha256sum "$base" >"$base.sha256")
echo "CPack: - package: $out generated."
echo "CPack: - checksum file: $out.sha256 generated."
