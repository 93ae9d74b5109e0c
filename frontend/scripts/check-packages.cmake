# Stops with what to run when the front end's packages are not installed:
# without them the front-end build would fail half-way through with Node's
# "Cannot find module". Included at configure time (src/shell/module.cmake)
# and run again before every front-end build (cmake -P), for a node_modules
# removed after configuring.
#   cmake -DVELQUIN_FRONTEND_DIR=<frontend> -P check-packages.cmake
if(NOT VELQUIN_FRONTEND_DIR)
  message(FATAL_ERROR "check-packages.cmake: VELQUIN_FRONTEND_DIR is not set")
endif()
set(velquin_frontend_missing "")
foreach(entry vite/bin/vite.js vitest/vitest.mjs typescript/bin/tsc)
  if(NOT EXISTS "${VELQUIN_FRONTEND_DIR}/node_modules/${entry}")
    list(APPEND velquin_frontend_missing "${entry}")
  endif()
endforeach()
# Every package that package.json names, too: a node_modules installed before
# a package was added lacks it, and the build would stop in Rollup's
# "failed to resolve import".
# A folder without a package.json has only the three checks above.
set(velquin_frontend_manifest "{}")
if(EXISTS "${VELQUIN_FRONTEND_DIR}/package.json")
  file(READ "${VELQUIN_FRONTEND_DIR}/package.json" velquin_frontend_manifest)
endif()
foreach(section dependencies devDependencies)
  string(JSON velquin_count ERROR_VARIABLE velquin_json_error LENGTH "${velquin_frontend_manifest}" ${section})
  if(velquin_json_error OR velquin_count EQUAL 0)
    continue()
  endif()
  math(EXPR velquin_last "${velquin_count} - 1")
  foreach(index RANGE ${velquin_last})
    string(JSON velquin_package MEMBER "${velquin_frontend_manifest}" ${section} ${index})
    if(NOT EXISTS "${VELQUIN_FRONTEND_DIR}/node_modules/${velquin_package}/package.json")
      list(APPEND velquin_frontend_missing "${velquin_package}")
    endif()
  endforeach()
endforeach()
if(velquin_frontend_missing)
  list(JOIN velquin_frontend_missing ", " velquin_frontend_missing)
  # The indented line is kept whole, so the instruction reads (and can be
  # searched for) as one line.
  message(FATAL_ERROR
    "The front end's packages are not installed: ${VELQUIN_FRONTEND_DIR}/node_modules "
    "lacks ${velquin_frontend_missing}.\n"
    "  To install them, run scripts/setup.sh, or npm ci in frontend/\n")
endif()
