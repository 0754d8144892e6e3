#!/usr/bin/env bash
# Builds the Debian package of a configured build directory with CPack,
# unpacks it into a scratch root with dpkg -x and checks what an operator
# relies on: the file list, owners and modes, the stripped binary and its
# debug symbols, the documentation, that the unit's paths exist in the package
# or are made by the post-install, the log rotation rule, and what the
# post-install makes (run against the scratch root through DPKG_ROOT, with
# the user-management commands stubbed).
#   tests/package/check_package.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/imnode_pkg.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }
. "$(dirname "$0")/build_package.sh"

# ---- file list, owners and modes ----
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's# \./# /#; s#/$##' | grep -v ' $' | sort -k3 >"$scratch/listing"
awk '{print $3}' "$scratch/listing" >"$scratch/files"
for f in /usr/sbin/imnode /lib/systemd/system/imnode.service /etc/logrotate.d/imnode \
         /usr/share/man/man8/imnode.8.gz /usr/share/man/man5/imnode.json.5.gz \
         /usr/share/doc/imnode/README.md /usr/share/doc/imnode/imnode.example.json \
         /usr/share/doc/imnode/copyright /usr/share/doc/imnode/changelog.Debian.gz; do
  check "package holds $f" grep -qx "$f" "$scratch/files"
done
check "no development tool in the package" bash -c "! grep -q 'imnode-c' '$scratch/files'"
check "nothing under /opt" bash -c "! grep -q '^/opt' '$scratch/files'"
check "nothing outside usr/sbin, lib/systemd, etc/logrotate.d, usr/share/{doc,man,lintian}" \
  bash -c "! grep -Ev '^/(usr(/sbin(/imnode)?|/share(/doc(/imnode.*)?|/man(/man[58](/imnode.*)?)?|/lintian(/overrides(/imnode)?)?)?)?|lib(/systemd(/system(/imnode.service)?)?)?|etc(/logrotate.d(/imnode)?)?)$' '$scratch/files'"
check "every entry owned by root" bash -c "! awk '\$2 != \"root/root\"' '$scratch/listing' | grep -q ."
mode_of() { awk -v f="$1" '$3 == f {print $1}' "$scratch/listing"; }
check "binary mode 0755" test "$(mode_of /usr/sbin/imnode)" = -rwxr-xr-x
for f in /lib/systemd/system/imnode.service /etc/logrotate.d/imnode /usr/share/doc/imnode/copyright \
         /usr/share/man/man8/imnode.8.gz; do
  check "$f mode 0644" test "$(mode_of "$f")" = -rw-r--r--
done
check "directories mode 0755" bash -c "! awk '\$1 ~ /^d/ && \$1 != \"drwxr-xr-x\"' '$scratch/listing' | grep -q ."

# ---- unpacked root and the unit's paths ----
root=$scratch/root
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"
version=$(dpkg-deb -f "$deb" Version)

# ---- control fields, binary and debug symbols, documentation ----
check "a real maintainer" bash -c "! dpkg-deb -f '$deb' Maintainer | grep -Eq 'root@|@localhost'"
check "an extended description" test "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3
check "the log rotation rule is a conffile" grep -qx /etc/logrotate.d/imnode "$scratch/control/conffiles"
bin=$root/usr/sbin/imnode
check "the binary has no debug sections" bash -c "! readelf -S '$bin' | grep -q '\.debug_'"
check "the binary has no symbol table" bash -c "! readelf -S '$bin' | grep -q '\.symtab'"
build_id=$(readelf -n "$bin" | sed -n 's/.*Build ID: *//p')
check "the binary carries a build id" test -n "$build_id"
dpkg -x "$ddeb" "$scratch/dbg"
debug_file=$scratch/dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
check "imnode-dbgsym holds the symbols under the build id ($build_id)" test -f "$debug_file"
check "the symbols name the node's functions" \
  bash -c "readelf -Ws '$debug_file' 2>/dev/null | grep -Eq ' FUNC +GLOBAL +DEFAULT +[0-9]+ main$'"
check "the symbols carry line information" bash -c "readelf -S '$debug_file' 2>/dev/null | grep -q '\.debug_line'"
check "imnode-dbgsym depends on this version" \
  bash -c "dpkg-deb -f '$ddeb' Depends | grep -q 'imnode (= $version)'"
check "machine-readable copyright" \
  bash -c "head -n1 '$root/usr/share/doc/imnode/copyright' | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'"
check "changelog names this version" \
  bash -c "zcat '$root/usr/share/doc/imnode/changelog.Debian.gz' | head -n1 | grep -q '^imnode ($version) '"
for page in man8/imnode.8.gz man5/imnode.json.5.gz; do
  check "$page renders without warnings" \
    bash -c "[ -z \"\$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l '$root/usr/share/man/$page' 2>&1 >/dev/null)\" ]"
done
unit=$root/lib/systemd/system/imnode.service
value() { sed -n "s/^$1=//p" "$unit" | head -n1; }
exec_start=$(value ExecStart)
binary=${exec_start%% *}
config=${exec_start##* }
check "ExecStart runs the packaged binary ($binary)" test -x "$root$binary"
check "ExecStart starts the node" test "$(echo "$exec_start" | awk '{print $2}')" = start
check "the binary answers --version" bash -c "'$root$binary' --version | grep -q '^imnode '"
doc=$(value Documentation); doc=${doc#file://}
check "Documentation ($doc) is in the package" test -f "$root$doc"
check "Type=notify" test "$(value Type)" = notify
check "WatchdogSec set" test -n "$(value WatchdogSec)"
check "runs as imnode" test "$(value User)" = imnode
check "foreground mode" test "$(value Environment)" = IMNODE_FOREGROUND=1
writable=$(value ReadWritePaths)
check "hardening" grep -qx 'NoNewPrivileges=yes' "$unit"
check "hardening" grep -qx 'ProtectSystem=strict' "$unit"
check "hardening" grep -qx 'PrivateTmp=yes' "$unit"

# ---- log rotation: the shipped rule, run by logrotate on a scratch log ----
rule=$root/etc/logrotate.d/imnode
check "logrotate rule covers the data directory's logs" grep -q "^$writable/log/\*.txt {" "$rule"
check "logrotate rule sends SIGHUP to the node" grep -q 'systemctl kill --kill-whom=main --signal=HUP imnode.service' "$rule"
mkdir -p "$scratch/rot/log"
printf 'line\r\n%.0s' $(seq 1 2000) >"$scratch/rot/log/UI_20261214.txt"
# The same rule on the scratch directory, run as this user, with a marker
# in place of the signal.
sed -e "s#^$writable/#$scratch/rot/#" -e '/^\s*su /d' -e 's/size 100M/size 1k/' \
    -e 's#if \[ -d /run/systemd/system \]#if true#' -e "s#systemctl kill.*#touch '$scratch/rot/hup'#" \
    "$rule" >"$scratch/rot.conf"
if logrotate -s "$scratch/rot.state" "$scratch/rot.conf" >"$scratch/rot.log" 2>&1; then
  check "logrotate moved the large log" test -f "$scratch/rot/log/UI_20261214.txt.1"
  check "logrotate left no file behind for the node to reopen" test ! -e "$scratch/rot/log/UI_20261214.txt"
  check "postrotate ran" test -f "$scratch/rot/hup"
else
  cat "$scratch/rot.log"; fail "logrotate on the shipped rule"
fi

# ---- post-install against the scratch root ----
check "postinst in the control area" test -x "$scratch/control/postinst"
stubs=$scratch/stubs
mkdir -p "$stubs"
for cmd in getent useradd chown systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n[ "%s" != getent ]\n' "$cmd" "$scratch" "$cmd" >"$stubs/$cmd"
  chmod +x "$stubs/$cmd"
done
if ! DPKG_ROOT=$root PATH=$stubs:$PATH "$scratch/control/postinst" configure >"$scratch/postinst.log" 2>&1; then
  cat "$scratch/postinst.log"; fail "postinst configure"
fi
check "postinst creates the system user" grep -q '^useradd --system .* imnode$' "$scratch/calls"
check "data directory ($writable) made" test -d "$root$writable"
check "data directory mode 0700" test "$(stat -c %a "$root$writable")" = 700
check "data directory owned by imnode" grep -qx "chown imnode:imnode $root$writable" "$scratch/calls"
check "configuration ($config) made" test -f "$root$config"
check "configuration mode 0640" test "$(stat -c %a "$root$config")" = 640
check "configuration gets a node identifier of its own" \
  grep -Eq '"node_gid" : "[0-9A-F]{32}"' "$root$config"
check "the identifier is not the example's" bash -c "! grep -q '\"node_gid\" : \"0\{32\}\"' '$root$config'"
check "configuration keeps its data under the writable path" \
  grep -q "\"path_data\" : \"$writable/\"" "$root$config"
cp "$root$config" "$scratch/first.json"
DPKG_ROOT=$root PATH=$stubs:$PATH "$scratch/control/postinst" configure >/dev/null 2>&1 || fail "postinst again"
check "a second configure keeps the configuration" cmp -s "$scratch/first.json" "$root$config"

if DPKG_ROOT=$root PATH=$stubs:$PATH "$scratch/control/postrm" purge >/dev/null 2>&1; then
  check "purge removes the generated configuration" test ! -e "$root$config"
else
  fail "postrm purge"
fi

if [ "$failures" -ne 0 ]; then
  echo "package check: $failures failure(s); file list:"; cat "$scratch/files"; exit 1
fi
echo "package check: $(basename "$deb") ok"
