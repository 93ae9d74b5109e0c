# The front end's own checks, in the plain build only (the sanitizers change
# nothing in them): its Vitest suite and the TypeScript type check. Node and
# the front end's packages come from scripts/setup.sh; a machine without them
# fails these tests instead of skipping them.
if(NOT VELQUIN_SANITIZE)
  set(frontend_dir ${CMAKE_SOURCE_DIR}/frontend)
  if(VELQUIN_NODE)
    add_test(NAME Frontend.Vitest
      COMMAND ${VELQUIN_NODE} node_modules/vitest/vitest.mjs run --reporter=dot
      WORKING_DIRECTORY ${frontend_dir})
    add_test(NAME Frontend.TypeCheck
      COMMAND ${VELQUIN_NODE} node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
      WORKING_DIRECTORY ${frontend_dir})
    set_tests_properties(Frontend.Vitest Frontend.TypeCheck PROPERTIES LABELS frontend TIMEOUT 600
      FIXTURES_REQUIRED frontend_packages)
    # The contract test reads the table this build wrote.
    set_tests_properties(Frontend.Vitest PROPERTIES ENVIRONMENT "VELQUIN_COMMAND_TABLE=${VELQUIN_COMMAND_TABLE}")
    # The copy kept beside the page (for a Vitest run without a build) is
    # the table this build wrote.
    add_test(NAME Frontend.CommandTableCopy
      COMMAND ${CMAKE_COMMAND} -E compare_files ${VELQUIN_COMMAND_TABLE} ${frontend_dir}/src/bridge/command-table.json)
    set_tests_properties(Frontend.CommandTableCopy PROPERTIES LABELS frontend TIMEOUT 600)
    # Packages removed after configuring: one failure that says what to run,
    # and the two above are not run.
    set(check_packages ${frontend_dir}/scripts/check-packages.cmake)
    add_test(NAME Frontend.PackagesInstalled
      COMMAND ${CMAKE_COMMAND} -DVELQUIN_FRONTEND_DIR=${frontend_dir} -P ${check_packages})
    set_tests_properties(Frontend.PackagesInstalled PROPERTIES LABELS frontend FIXTURES_SETUP frontend_packages)
    # The check itself, on a front end with no packages at all.
    add_test(NAME Frontend.PackagesCheckSaysWhatToRun
      COMMAND ${CMAKE_COMMAND} -DVELQUIN_FRONTEND_DIR=${CMAKE_CURRENT_BINARY_DIR}/no-such-frontend -P ${check_packages})
    set_tests_properties(Frontend.PackagesCheckSaysWhatToRun PROPERTIES LABELS frontend
      PASS_REGULAR_EXPRESSION "no-such-frontend/node_modules.*vite/bin/vite.js.*To install them, run scripts/setup.sh, or npm ci in frontend/")
  else()
    add_test(NAME Frontend.NodeMissing
      COMMAND ${CMAKE_COMMAND} -E echo "node not found: run scripts/setup.sh")
    set_tests_properties(Frontend.NodeMissing PROPERTIES FAIL_REGULAR_EXPRESSION "node not found")
  endif()
endif()
