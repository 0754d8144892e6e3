#!/usr/bin/env bash
# Builds the Debian package of a configured build directory with CPack,
# unpacks it into a scratch root with dpkg -x and checks what an operator
# relies on: the file list, that the unit's paths exist in the package or are
# made by the post-install, and what the post-install makes (run against the
# scratch root through DPKG_ROOT, with the user-management commands stubbed).
#   tests/package/check_package.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/imnode_pkg.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }

if ! (cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1); then
  cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb"; ls -l "$scratch/out"; exit 1; }
deb=${debs[0]}

# ---- file list ----
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#; s#/$##' | grep -v '^$' | sort >"$scratch/files"
for f in /opt/imnode/imnode /lib/systemd/system/imnode.service \
         /usr/share/doc/imnode/README.md /usr/share/doc/imnode/imnode.example.json; do
  check "package holds $f" grep -qx "$f" "$scratch/files"
done
check "no development tool in the package" bash -c "! grep -q 'imnode-c' '$scratch/files'"
check "nothing outside opt, lib/systemd, usr/share/doc" \
  bash -c "! grep -Ev '^/(opt(/imnode.*)?|lib(/systemd(/system(/imnode.service)?)?)?|usr(/share(/doc(/imnode.*)?)?)?)$' '$scratch/files'"

# ---- unpacked root and the unit's paths ----
root=$scratch/root
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"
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
