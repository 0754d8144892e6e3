# Run by CPack after the packages are built (CPACK_POST_BUILD_SCRIPTS):
# completes the debug-symbol package CPack makes the way Debian's own
# dbgsym packages are made. Its md5sums name the files relative to the
# package root (CPack writes absolute paths of its staging tree), and its
# documentation directory is a link to the main package's, which holds the
# copyright and the changelog.
# CPACK_PACKAGE_FILES names the packages where CPack made them, before it
# copies them to the output directory.
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree "${ddeb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${ddeb}")
  endif()
  get_filename_component(name "${ddeb}" NAME)
  string(REGEX REPLACE "-dbgsym_.*" "" main_package "${name}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${main_package}" "${tree}/usr/share/doc/${main_package}-dbgsym" SYMBOLIC)
  execute_process(
    COMMAND sh -c "find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum > DEBIAN/md5sums"
    WORKING_DIRECTORY "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the md5 sums of ${ddeb}")
  endif()
  file(CHMOD "${tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${ddeb}"
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot pack ${ddeb}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
