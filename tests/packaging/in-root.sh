#!/bin/bash
# Run by check_packages.sh inside the throwaway root: installs the two packages,
# checks the installation, upgrades them, checks that settings and data were kept,
# and purges them. Exits non-zero on the first failed check.
set -euo pipefail
cd /packages
reader=$1
backoffice=$2
home=/var/lib/pellindrow
standin_deb=${standin_deb:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
owner() { stat -c '%U:%G %a' "$1"; }

# Stand-ins for the board's programs this machine lacks, so sudo can name them;
# removed again before the purge.
standins=()
for program in /usr/sbin/dhcpcd /usr/bin/ping /usr/sbin/reboot /usr/sbin/ifconfig; do
  if [ ! -e "$program" ]; then
    printf '#!/bin/sh\nexit 0\n' > "$program" && chmod 0755 "$program"
    standins+=("$program")
  fi
done

echo "-- install"
# A board's packages: the stand-in for the PC's sudo first (see check_packages.sh).
[ -z "$standin_deb" ] || dpkg -i "$standin_deb" >/dev/null
dpkg -i "$reader" "$backoffice" >/dev/null
getent passwd pellindrow >/dev/null || fail "no user pellindrow"
getent passwd pellindrow-backoffice >/dev/null || fail "no user pellindrow-backoffice"
[ "$(owner /opt/pellindrow)" = "pellindrow:pellindrow 755" ] || fail "/opt/pellindrow: $(owner /opt/pellindrow)"
[ "$(owner /opt/pellindrow/pellindrow)" = "pellindrow:pellindrow 755" ] || fail "the program: $(owner /opt/pellindrow/pellindrow)"
[ "$(owner $home)" = "pellindrow:pellindrow 750" ] || fail "$home: $(owner $home)"
[ "$(owner /var/lib/pellindrow-backoffice)" = "pellindrow-backoffice:pellindrow-backoffice 750" ] ||
  fail "back office data: $(owner /var/lib/pellindrow-backoffice)"
[ "$(owner /etc/pellindrow/pellindrow.ini)" = "root:pellindrow 640" ] || fail "settings: $(owner /etc/pellindrow/pellindrow.ini)"
grep -qx "home=$home" /etc/pellindrow/pellindrow.ini || fail "the settings do not put home at $home"

echo "-- units"
systemd-analyze verify --man=no pellindrow.service pellindrow-backoffice.service || fail "systemd-analyze verify"

echo "-- sudo rules"
visudo -c -q || fail "visudo -c of the installed sudo configuration"
# The command lines the reader gives sudo, as its shell splits them (the list a test
# of the reader's own commands keeps true), then their near neighbours, which must be
# refused. Programs are named as the reader names them, so sudo finds them as it will.
allowed=()
while read -r line; do
  line=${line#sudo }
  line=${line//@HOME@/$home}
  line=${line/TEXT/------------Begin--------------- Mon Dec 14 01:00:00 UTC 2026.}
  allowed+=("$line")
done < sudo-commands.txt
[ "${#allowed[@]}" -ge 10 ] || fail "the list of the reader's sudo commands is short: ${#allowed[@]}"
refused=(
  "/usr/bin/ping -c 3 -f 8.8.8.8"
  "/usr/bin/ping -c 3 8.8.8.8 -i 0.001"
  "/usr/sbin/dhcpcd -x"
  "/usr/sbin/ifconfig eth0 down"
  "/usr/sbin/reboot --force"
  "/usr/bin/pkill -f python"
  "/usr/bin/pkill -f $home/Development/APA102_Pi/rainbow.py"
  "/usr/bin/rm -rf /"
  "/usr/bin/rm /etc/passwd"
  "/usr/bin/tee /etc/sudoers"
  "/bin/sh -c id"
)
for line in "${allowed[@]}"; do
  read -r -a words <<<"$line"
  sudo -n -l -U pellindrow "${words[@]}" >/dev/null 2>&1 || fail "sudo refuses the reader's own: $line"
done
for line in "${refused[@]}"; do
  read -r -a words <<<"$line"
  if sudo -n -l -U pellindrow "${words[@]}" >/dev/null 2>&1; then fail "sudo allows: $line"; fi
done

echo "-- upgrade keeps settings and data"
sed -i 's/^debug=true$/debug=false/' /etc/pellindrow/pellindrow.ini
grep -qx 'debug=false' /etc/pellindrow/pellindrow.ini || fail "test edit of the settings"
install -d -o pellindrow -g pellindrow "$home/Pellindrow"
echo kept > "$home/Pellindrow/Netstat.txt"
echo kept > /var/lib/pellindrow-backoffice/backoffice.db
# What the self-updater leaves: a newer program and a backup folder.
install -d -o pellindrow /opt/pellindrow/pellindrow-20261214010000
dpkg -i pellindrow-next.deb pellindrow-backoffice-next.deb >/dev/null
for package in pellindrow pellindrow-backoffice; do
  dpkg-query -W -f='${Version}' "$package" | grep -q '\.1$' || fail "$package not upgraded"
done
grep -qx 'debug=false' /etc/pellindrow/pellindrow.ini || fail "the upgrade lost the edited settings"
[ "$(cat "$home/Pellindrow/Netstat.txt")" = kept ] || fail "the upgrade lost the reader's data"
[ "$(cat /var/lib/pellindrow-backoffice/backoffice.db)" = kept ] || fail "the upgrade lost the back office's data"
[ "$(owner /opt/pellindrow/pellindrow)" = "pellindrow:pellindrow 755" ] || fail "upgraded program: $(owner /opt/pellindrow/pellindrow)"
[ "$(owner /etc/pellindrow/pellindrow.ini)" = "root:pellindrow 640" ] || fail "upgraded settings: $(owner /etc/pellindrow/pellindrow.ini)"

echo "-- purge"
dpkg --purge pellindrow pellindrow-backoffice >/dev/null
[ -z "$standin_deb" ] || dpkg --purge pellindrow-board-sudo >/dev/null
for path in /opt/pellindrow /etc/pellindrow /etc/sudoers.d/pellindrow $home /var/lib/pellindrow-backoffice \
  /etc/default/pellindrow-backoffice /lib/systemd/system/pellindrow.service; do
  [ ! -e "$path" ] || fail "purge left $path"
done
! getent passwd pellindrow >/dev/null || fail "purge left the user pellindrow"
! getent group pellindrow >/dev/null || fail "purge left the group pellindrow"
rm -f "${standins[@]}"
echo "-- installed, upgraded and purged"
