# Sourced by the package checks: builds the Debian package of the configured
# build directory "$build" with CPack into "$scratch/out" and sets "$deb" (the
# package) and "$ddeb" (its debug-symbol package).
if ! (cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1); then
  cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1
fi
debs=("$scratch"/out/*.deb)
ddebs=("$scratch"/out/*.ddeb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ] || [ ${#ddebs[@]} -ne 1 ] || [ ! -f "${ddebs[0]}" ]; then
  echo "FAIL: expected one .deb and one .ddeb"; ls -l "$scratch/out"; exit 1
fi
deb=${debs[0]}
ddeb=${ddebs[0]}
