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
    set_tests_properties(Frontend.Vitest Frontend.TypeCheck PROPERTIES LABELS frontend TIMEOUT 600)
  else()
    add_test(NAME Frontend.NodeMissing
      COMMAND ${CMAKE_COMMAND} -E echo "node not found: run scripts/setup.sh")
    set_tests_properties(Frontend.NodeMissing PROPERTIES FAIL_REGULAR_EXPRESSION "node not found")
  endif()
endif()
