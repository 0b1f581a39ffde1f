#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack and checks what it holds (the command, its
# manual page, the systemd unit and its options file, the copyright and the changelog, nothing
# else), that lintian finds no error or warning in it, and that systemd-analyze accepts the unit.
# Usage: package.sh BUILD_DIR [OUTPUT_DIR]   (without OUTPUT_DIR the package goes to a scratch dir)
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=${2:-$scratch/out}
mkdir -p "$out"

fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh installs it)"

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$(find "$out" -maxdepth 1 -name "vcamd_${version}_*.deb")
[ -n "$deb" ] || fail "no vcamd_${version}_*.deb in $out"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
expected="./etc/default/vcamd ./usr/bin/vcamd ./usr/lib/systemd/system/vcamd.service"
expected+=" ./usr/lib/vcamd/modules/vcamd-video.so"
expected+=" ./usr/share/doc/vcamd/changelog.gz ./usr/share/doc/vcamd/copyright"
expected+=" ./usr/share/man/man1/vcamd.1.gz "
[ "$files" = "$expected" ] || fail "package files: $files; expected: $expected"
[ "$(dpkg-deb -f "$deb" Package)" = vcamd ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
echo "$maintainer" | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' || fail "maintainer: $maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libexpat1 'libssl3[a-z0-9]*'; do
  echo "$depends" | grep -Eq "(^|, )$d( |,|$)" || fail "Depends lacks $d: $depends"
done

# No maintainer script: nothing enables or starts the unit on install. /etc/default/vcamd is a
# conffile, so an upgrade keeps the administrator's options.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep . | sort | tr '\n' ' ')
[ "$control" = "conffiles control md5sums " ] || fail "control members: $control"
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/default/vcamd ] || fail "conffiles"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
zcat "$root/usr/share/doc/vcamd/changelog.gz" >"$scratch/changelog"
logged=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
[ "$logged" = "$version" ] || fail "changelog's latest entry is $logged, the package $version"
logged_by=$(dpkg-parsechangelog -l "$scratch/changelog" -S Maintainer)
[ "$logged_by" = "$maintainer" ] || fail "changelog's entry by $logged_by, maintainer $maintainer"

# The unit as the service needs it: options from /etc/default/vcamd (optional, hence "-"), passed
# word by word to the command, a user of its own made at start, restarted when it fails.
unit=$root/usr/lib/systemd/system/vcamd.service
for line in 'EnvironmentFile=-/etc/default/vcamd' 'ExecStart=/usr/bin/vcamd $VCAMD_OPTS' \
  'DynamicUser=yes' 'Restart=on-failure' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "vcamd.service lacks the line $line"
done
# Both the shipped options and the commented example are ones the packaged command takes.
# shellcheck disable=SC1091
VCAMD_OPTS=x && . "$root/etc/default/vcamd"
[ -z "$VCAMD_OPTS" ] || fail "/etc/default/vcamd sets options by default: $VCAMD_OPTS"
example=$(sed -n 's/^#VCAMD_OPTS="\(.*\)"$/\1/p' "$root/etc/default/vcamd")
[ -n "$example" ] || fail "/etc/default/vcamd shows no example"
# shellcheck disable=SC2086
"$root/usr/bin/vcamd" $example -info >"$scratch/info.log" 2>&1 ||
  { cat "$scratch/info.log"; fail "the example options of /etc/default/vcamd: $example"; }

# Every error and warning fails; informational tags do not. lintian's note on running as root
# goes to standard error and is not a finding.
if ! lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>"$scratch/lintian.err" ||
  grep -Eq '^[EW]: ' "$scratch/lintian.log"; then
  cat "$scratch/lintian.log" "$scratch/lintian.err"
  fail "lintian finds errors or warnings in $(basename "$deb")"
fi

# systemd-analyze verify inside the unpacked package, beside the machine's targets (which the
# unit's dependencies name); its manual page is checked above, not through man. Any message at all,
# an unknown key included, fails. A known-good unit first tells whether verify can work here.
analyze=skipped
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  verify() { systemd-analyze verify --man=no --root="$1" "$2" 2>&1; }
  probe=$scratch/probe
  mkdir -p "$probe/usr/lib/systemd/system" "$probe/usr/bin"
  cp /lib/systemd/system/*.target "$probe/usr/lib/systemd/system/"
  cp /bin/true "$probe/usr/bin/true"
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/usr/bin/true\n' \
    >"$probe/usr/lib/systemd/system/probe.service"
  if probe_out=$(verify "$probe" probe.service) && [ -z "$probe_out" ]; then
    cp -n /lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
    verify_out=$(verify "$root" vcamd.service) || fail "systemd-analyze verify: $verify_out"
    [ -z "$verify_out" ] || fail "systemd-analyze verify: $verify_out"
    analyze="systemd-analyze verify ok"
  else
    echo "systemd-analyze verify cannot run here, unit not verified: $probe_out"
  fi
else
  echo "systemd-analyze is missing, unit not verified"
fi
echo "package: ok, $(basename "$deb") holds $files; lintian clean; $analyze"
