# The install rule and the Debian package (label install): tests/install/*.test.mjs.
# Like the journeys, they need a window that can be driven (test hooks) and
# leave out the sanitized build: what they check is the packaging, which the
# plain build shows as well. The package is made from the built tree, so
# these add no build of their own.
if(TARGET solvaret AND VELQUIN_TEST_HOOKS AND NOT VELQUIN_SANITIZE)
  find_program(VELQUIN_NODE node REQUIRED)
  set(velquin_install_tests_missing "")
  foreach(tool desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps xprop xwininfo file WebKitWebDriver Xvfb)
    find_program(VELQUIN_${tool}_PROGRAM ${tool})
    if(NOT VELQUIN_${tool}_PROGRAM)
      list(APPEND velquin_install_tests_missing ${tool})
    endif()
  endforeach()
  if(velquin_install_tests_missing)
    message(WARNING "The install tests are left out (missing: ${velquin_install_tests_missing}); run scripts/setup.sh")
    return()
  endif()
  foreach(name install deb)
    add_test(NAME install.${name} COMMAND ${VELQUIN_NODE} ${CMAKE_CURRENT_LIST_DIR}/${name}.test.mjs)
    set_tests_properties(install.${name} PROPERTIES
      LABELS install
      TIMEOUT 600
      ENVIRONMENT "VELQUIN_BUILD_DIR=${CMAKE_BINARY_DIR};VELQUIN_E2E_DIST=${VELQUIN_FRONTEND_DIST};VELQUIN_CMAKE=${CMAKE_COMMAND};VELQUIN_CPACK=${CMAKE_CPACK_COMMAND}")
  endforeach()
endif()
