#!/usr/bin/env bash
# Builds the Debian package of a configured build directory and runs lintian
# on it and on its debug-symbol package: no error and no warning may be
# reported (informational tags are shown, not counted).
#   tests/package/lint_package.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/imnode_lint.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/build_package.sh"

status=0
for package in "$deb" "$ddeb"; do
  echo "lintian $(basename "$package"):"
  # lintian warns when run as root; that line is no finding about the package.
  if ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "$package" \
       2> >(grep -v 'running with root privileges is not recommended' >&2); then
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "FAIL: lintian reported errors or warnings"; exit 1
fi
echo "lintian: $(basename "$deb") and $(basename "$ddeb") clean"
