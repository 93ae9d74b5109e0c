# End-to-end journeys: each tests/e2e/*.test.mjs is one test that runs the
# real window under its own Xvfb, driven through WebKitWebDriver (see
# tests/e2e/harness.mjs). Only a build with the test hooks can be driven, and
# a sanitized window is left out: WebKit's own processes are not built for
# the sanitizers and would only slow every start.
if(VELQUIN_TEST_HOOKS AND NOT VELQUIN_SANITIZE AND TARGET solvaret)
  find_program(VELQUIN_NODE node REQUIRED)
  find_program(VELQUIN_WEBDRIVER WebKitWebDriver REQUIRED)
  find_program(VELQUIN_XVFB Xvfb REQUIRED)
  file(GLOB VELQUIN_E2E_JOURNEYS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.test.mjs)
  foreach(journey_file ${VELQUIN_E2E_JOURNEYS})
    get_filename_component(journey_name ${journey_file} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" journey_name ${journey_name})
    add_test(NAME e2e.${journey_name} COMMAND ${VELQUIN_NODE} ${journey_file})
    # The journeys' own limits (300 s each unless set; a file may hold
    # several) end them well before this one, so that their teardown always
    # runs. A journey keeps about two cores busy (the app, WebKit's page and
    # network processes, Xvfb, the driver), so CTest counts it as two, and
    # the syncs it runs convert two files at a time: with every core given
    # to conversions, journeys running side by side starve each other's
    # pages until their reads time out.
    set_tests_properties(e2e.${journey_name} PROPERTIES
      LABELS e2e
      TIMEOUT 1800
      PROCESSORS 2
      ENVIRONMENT "VELQUIN_BUILD_DIR=${CMAKE_BINARY_DIR};VELQUIN_E2E_DIST=${VELQUIN_FRONTEND_DIST};VELQUIN_CONVERT_THREADS=2")
  endforeach()
endif()

# The journeys' lints: no read of the page right after an action, and
# nothing found by a CSS class. Static checks of the journey files, so they
# need Node only, in every build.
find_program(VELQUIN_NODE node)
if(VELQUIN_NODE)
  add_test(NAME e2e-lint.reads-wait COMMAND ${VELQUIN_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/reads-wait.check.mjs)
  set_tests_properties(e2e-lint.reads-wait PROPERTIES LABELS lint TIMEOUT 60)
  add_test(NAME e2e-lint.no-class COMMAND ${VELQUIN_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/no-class.check.mjs)
  set_tests_properties(e2e-lint.no-class PROPERTIES LABELS lint TIMEOUT 60)
endif()
