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
if(velquin_frontend_missing)
  list(JOIN velquin_frontend_missing ", " velquin_frontend_missing)
  # The indented line is kept whole, so the instruction reads (and can be
  # searched for) as one line.
  message(FATAL_ERROR
    "The front end's packages are not installed: ${VELQUIN_FRONTEND_DIR}/node_modules "
    "lacks ${velquin_frontend_missing}.\n"
    "  To install them, run scripts/setup.sh, or npm ci in frontend/\n")
endif()
