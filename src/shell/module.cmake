# The window: a GTK 3 window with a WebKitGTK 4.1 view showing the page that
# the front end's build produces, embedded Brotli-compressed. Only this
# library and what links it see GTK; the core builds without it. Without
# GTK, WebKitGTK, Brotli, zlib or Node the window (and its tests) is left out;
# with them but without the front end's packages, configuring stops and says
# what to run.
set(VELQUIN_RELEASE_BASE_URL "https://releases.solvaret.invalid" CACHE STRING
    "Base address of the release service that the page asks for new versions")

pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC IMPORTED_TARGET libbrotlidec)
# zlib packs the large answers the page fetches (src/shell/channel.h).
find_package(ZLIB)
find_program(VELQUIN_NODE node)

set(VELQUIN_SHELL_MISSING "")
foreach(need GTK3 WEBKIT BROTLIDEC ZLIB)
  if(NOT ${need}_FOUND)
    list(APPEND VELQUIN_SHELL_MISSING ${need})
  endif()
endforeach()
if(NOT VELQUIN_NODE)
  list(APPEND VELQUIN_SHELL_MISSING node)
endif()

if(VELQUIN_SHELL_MISSING)
  message(WARNING "The window is not built (missing: ${VELQUIN_SHELL_MISSING}); run scripts/setup.sh")
  return()
endif()

# ---- The front end, built into this build folder and embedded ----
set(VELQUIN_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(VELQUIN_FRONTEND_CHECK ${VELQUIN_FRONTEND_DIR}/scripts/check-packages.cmake)
include(${VELQUIN_FRONTEND_CHECK})
set(VELQUIN_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
set(VELQUIN_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
set(VELQUIN_ASSET_TABLE_CPP ${CMAKE_BINARY_DIR}/generated/shell/asset_table.cpp)
file(GLOB_RECURSE VELQUIN_FRONTEND_INPUTS CONFIGURE_DEPENDS
  ${VELQUIN_FRONTEND_DIR}/src/*
  ${VELQUIN_FRONTEND_DIR}/public/*)
list(APPEND VELQUIN_FRONTEND_INPUTS
  ${VELQUIN_FRONTEND_DIR}/index.html
  ${VELQUIN_FRONTEND_DIR}/package.json
  ${VELQUIN_FRONTEND_DIR}/package-lock.json
  ${VELQUIN_FRONTEND_DIR}/vite.config.ts
  ${VELQUIN_FRONTEND_DIR}/tsconfig.json)
add_custom_command(
  OUTPUT ${VELQUIN_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -DVELQUIN_FRONTEND_DIR=${VELQUIN_FRONTEND_DIR} -P ${VELQUIN_FRONTEND_CHECK}
  COMMAND ${CMAKE_COMMAND} -E env
          VELQUIN_FRONTEND_OUT_DIR=${VELQUIN_FRONTEND_DIST}
          VITE_RELEASE_BASE_URL=${VELQUIN_RELEASE_BASE_URL}
          ${VELQUIN_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VELQUIN_FRONTEND_STAMP}
  WORKING_DIRECTORY ${VELQUIN_FRONTEND_DIR}
  DEPENDS ${VELQUIN_FRONTEND_INPUTS} ${VELQUIN_FRONTEND_CHECK}
  COMMENT "Building the front end"
  VERBATIM)
add_custom_command(
  OUTPUT ${VELQUIN_ASSET_TABLE_CPP}
  COMMAND ${VELQUIN_NODE} ${VELQUIN_FRONTEND_DIR}/scripts/embed-assets.mjs ${VELQUIN_FRONTEND_DIST} ${VELQUIN_ASSET_TABLE_CPP}
  DEPENDS ${VELQUIN_FRONTEND_STAMP} ${VELQUIN_FRONTEND_DIR}/scripts/embed-assets.mjs
  COMMENT "Embedding the front end"
  VERBATIM)

# The window's own icon: the launcher's 32 by 32 icon, built in.
set(VELQUIN_WINDOW_ICON_CPP ${CMAKE_BINARY_DIR}/generated/shell/window_icon.cpp)
add_custom_command(
  OUTPUT ${VELQUIN_WINDOW_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/shell
  COMMAND ${CMAKE_COMMAND}
          -DINPUT=${CMAKE_SOURCE_DIR}/icons/32x32.png
          -DOUTPUT=${VELQUIN_WINDOW_ICON_CPP}
          -DNAMESPACE=velquin::window::detail
          -DSYMBOL=icon_png
          -P ${CMAKE_SOURCE_DIR}/src/device/embed_bytes.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/icons/32x32.png ${CMAKE_SOURCE_DIR}/src/device/embed_bytes.cmake
  COMMENT "Embedding the window icon"
  VERBATIM)

# ---- The window library and the program ----
velquin_layer_root(${VELQUIN_LAYER_ROOTS}/shell ${VELQUIN_LAYERS} shell)
file(GLOB VELQUIN_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
list(REMOVE_ITEM VELQUIN_SHELL_SOURCES ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
add_library(velquin_shell STATIC ${VELQUIN_SHELL_SOURCES} ${VELQUIN_ASSET_TABLE_CPP} ${VELQUIN_WINDOW_ICON_CPP})
target_include_directories(velquin_shell PUBLIC ${VELQUIN_LAYER_ROOTS}/shell)
target_link_libraries(velquin_shell PUBLIC velquin_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::BROTLIDEC ZLIB::ZLIB)
target_compile_definitions(velquin_shell PRIVATE VELQUIN_RELEASE_BASE_URL="${VELQUIN_RELEASE_BASE_URL}")

add_executable(solvaret ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
target_link_libraries(solvaret PRIVATE velquin_shell)
