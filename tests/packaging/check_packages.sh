#!/usr/bin/env bash
# Checks the packages scripts/package made: their contents, lintian, the units
# (systemd-analyze verify), the sudo rules (visudo, and which command lines they let
# the reader run), and an install, upgrade and purge that must leave nothing behind.
# The installation runs in a throwaway root: an overlay over this machine's own root,
# in a private mount namespace, so the machine itself is not changed.
#   tests/packaging/check_packages.sh [BUILD_DIR]                   (root needed)
#   tests/packaging/check_packages.sh --arch arm64|armhf [BUILD_DIR]  (default build-ARCH)
# A board's packages are installed into the same throwaway root: their libraries come
# from the multiarch packages of that architecture (scripts/install-cross-deps), and
# nothing of theirs runs during the installation. sudo, the one dependency that exists
# for a single architecture at a time, is this machine's own there: an empty package
# of the board's architecture that provides "sudo" stands for it in that root.
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=$(dpkg --print-architecture)
host_arch=$arch
if [ "${1:-}" = --arch ]; then
  arch=${2:?"usage: check_packages.sh [--arch ARCH] [BUILD_DIR]"}
  shift 2
fi
if [ "$arch" = "$host_arch" ]; then build=$(realpath "${1:-build}"); else build=$(realpath "${1:-build-$arch}"); fi
version=$(sed -n 's/^project(Pellindrow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

reader="$build/pellindrow_${version}_${arch}.deb"
backoffice="$build/pellindrow-backoffice_${version}_${arch}.deb"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $* =="; }

step "contents"
expect_contents() {
  local deb=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  # "mode owner path" of every file and link (folders left out).
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub("^\\./", "", $6); print $1, $2, "/" $6}' | LC_ALL=C sort -k3)
  got=$(printf '%s\n' "$got" | LC_ALL=C sort)
  if [ "$want" != "$got" ]; then
    fail "$(basename "$deb") holds other files than expected:"
    diff <(echo "$want") <(echo "$got") >&2 || true
  fi
}
expect_contents "$reader" \
  "-rwxr-xr-x root/root /opt/pellindrow/pellindrow" \
  "-rw-r--r-- root/root /etc/pellindrow/pellindrow.ini" \
  "-r--r----- root/root /etc/sudoers.d/pellindrow" \
  "-rw-r--r-- root/root /lib/systemd/system/pellindrow.service" \
  "-rw-r--r-- root/root /usr/share/doc/pellindrow/README.Debian" \
  "-rw-r--r-- root/root /usr/share/doc/pellindrow/changelog.gz" \
  "-rw-r--r-- root/root /usr/share/doc/pellindrow/copyright" \
  "-rw-r--r-- root/root /usr/share/lintian/overrides/pellindrow"
expect_contents "$backoffice" \
  "-rwxr-xr-x root/root /usr/sbin/pellindrow-backoffice" \
  "-rw-r--r-- root/root /etc/default/pellindrow-backoffice" \
  "-rw-r--r-- root/root /lib/systemd/system/pellindrow-backoffice.service" \
  "-rw-r--r-- root/root /usr/share/doc/pellindrow-backoffice/changelog.gz" \
  "-rw-r--r-- root/root /usr/share/doc/pellindrow-backoffice/copyright" \
  "-rw-r--r-- root/root /usr/share/man/man8/pellindrow-backoffice.8.gz"
# The programs are built for the package's architecture.
case "$arch" in
  amd64) machine="x86-64" ;; arm64) machine="ARM aarch64" ;; armhf) machine="ARM, EABI5" ;; *) machine="" ;;
esac
for deb in "$reader" "$backoffice"; do
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb"): Architecture is not $arch"
  program=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-rwx/ {sub("^\\./", "", $6); print $6}' | head -n 1)
  kind=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$program" | file -b -)
  [ -z "$machine" ] || [[ $kind == *"$machine"* ]] || fail "$(basename "$deb"): /$program is not built for $arch: $kind"
done
[ "$(dpkg-deb -f "$reader" Package)" = pellindrow ] || fail "reader package name"
dpkg-deb -f "$reader" Depends | grep -q 'libqt6webenginewidgets6' || fail "reader does not depend on Qt WebEngine"
# It loads libgpiod by name, so no library list of its own names it.
dpkg-deb -f "$reader" Depends | grep -q 'libgpiod2' || fail "reader does not depend on libgpiod2"
for conffile in /etc/pellindrow/pellindrow.ini /etc/sudoers.d/pellindrow; do
  dpkg-deb --ctrl-tarfile "$reader" | tar -xO ./conffiles | grep -qx "$conffile" || fail "$conffile is not a conffile"
done
# A fresh board has no wiringPi: the settings reach the lines through the character device.
settings=$(dpkg-deb --fsys-tarfile "$reader" | tar -xO ./etc/pellindrow/pellindrow.ini)
grep -qx 'backend=gpiod' <<<"$settings" || fail "the packaged settings do not choose gpio/backend=gpiod"
grep -qx 'chip=/dev/gpiochip0' <<<"$settings" || fail "the packaged settings do not name /dev/gpiochip0"

step "lintian"
# Tags of error and warning level fail; the reader's /opt folder carries an override.
lintian --fail-on error,warning --allow-root --tag-display-limit 0 "$reader" "$backoffice" || fail "lintian"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellindrow-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

step "sudo rules: visudo"
dpkg-deb -x "$reader" "$scratch/reader"
visudo -c -q -f "$scratch/reader/etc/sudoers.d/pellindrow" || fail "visudo -c of the sudoers drop-in"

# An upgrade: the same packages under a higher version.
for deb in "$reader" "$backoffice"; do
  name=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -R "$deb" "$scratch/$name-next"
  sed -i "s/^Version: .*/Version: ${version}.1/" "$scratch/$name-next/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$scratch/$name-next" "$scratch/$name-next.deb" >/dev/null
done

step "install, upgrade and purge in a throwaway root"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
cp "$reader" "$backoffice" tests/packaging/in-root.sh packaging/reader/sudo-commands.txt "$scratch/"
export scratch reader_deb=$(basename "$reader") backoffice_deb=$(basename "$backoffice")
export standin_deb=""
if [ "$arch" != "$host_arch" ]; then
  mkdir -p "$scratch/standin/DEBIAN"
  printf 'Package: pellindrow-board-sudo\nVersion: 1\nArchitecture: %s\nMaintainer: Pellindrow checks <checks@localhost>\nProvides: sudo\nDescription: stands for the PC'"'"'s sudo in the throwaway root\n' \
    "$arch" > "$scratch/standin/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$scratch/standin" "$scratch/pellindrow-board-sudo.deb" >/dev/null
  standin_deb=pellindrow-board-sudo.deb
fi
unshare --mount --propagation private bash -euo pipefail -c '
  mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
  mount --rbind /dev "$scratch/root/dev"
  mount -t proc proc "$scratch/root/proc"
  mkdir -p "$scratch/root/packages"
  mount --bind "$scratch" "$scratch/root/packages"
  chroot "$scratch/root" /bin/bash -euo pipefail /packages/in-root.sh "$reader_deb" "$backoffice_deb"
' || fail "install, upgrade or purge (see above)"

# What the installation changed and did not take back: every file the overlay holds
# that differs from this machine's own, apart from dpkg's records of what it did.
leftovers=$(cd "$scratch/upper" && find . -mindepth 1 \( -type f -o -type l -o -type c \) -printf '%P\n' | LC_ALL=C sort |
  while read -r path; do
    case "$path" in
      "$(basename "$reader")"|"$(basename "$backoffice")"|packages|packages/*) continue ;;
      var/lib/dpkg/*|var/log/dpkg.log|var/log/apt/*|var/cache/debconf/*|var/cache/ldconfig/*|var/cache/man/*) continue ;;
      run/*) continue ;;  # runtime state of the checks themselves (a tmpfs on a board)
      etc/passwd-|etc/group-|etc/shadow-|etc/gshadow-|etc/subuid-|etc/subgid-) continue ;;  # adduser's backups
    esac
    if [ -c "$scratch/upper/$path" ]; then
      [ -e "/$path" ] && echo "deleted: /$path"  # a whiteout: a file of this machine removed
    elif ! cmp -s "$scratch/upper/$path" "/$path"; then
      echo "left: /$path"
    fi
  done
  cd "$scratch/upper" && find . -mindepth 1 -type d -printf '%P\n' | while read -r dir; do
    case "$dir" in packages|var/lib/dpkg|var/lib/dpkg/*|var/log/apt|var/cache/*|run|run/*) continue ;; esac
    [ -d "/$dir" ] || echo "left folder: /$dir"
  done)
if [ -n "$leftovers" ]; then
  fail "the purge left things behind:"
  echo "$leftovers" >&2
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
