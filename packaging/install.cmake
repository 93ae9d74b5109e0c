# Installing the application as a Linux desktop expects it, and the Debian
# package made from the same rules:
#
#   cmake --install build --prefix P       bin/solvaret, the desktop entry,
#                                           the icons and the AppStream data
#   cd build && cpack -G DEB               solvaret_<version>_<arch>.deb
#
# The names the desktop matches (the application id, the product name, the
# window class) are read from the program's own configuration, so the
# desktop entry, its icon and the window can never drift apart.
include(GNUInstallDirs)

set(VELQUIN_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(VELQUIN_ICON_DIR ${CMAKE_SOURCE_DIR}/icons)
set(VELQUIN_APP_CONFIG_H ${CMAKE_SOURCE_DIR}/src/shell/app_config.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELQUIN_APP_CONFIG_H})

# The text of `inline constexpr std::string_view <name> = "...";` in app_config.h.
function(velquin_app_config_text name out)
  file(STRINGS ${VELQUIN_APP_CONFIG_H} line REGEX "std::string_view ${name} = \"")
  if(NOT line MATCHES "= \"([^\"]*)\"")
    message(FATAL_ERROR "${name} not found in ${VELQUIN_APP_CONFIG_H}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
velquin_app_config_text(kIdentifier VELQUIN_APP_ID)
velquin_app_config_text(kProductName VELQUIN_PRODUCT_NAME)
velquin_app_config_text(kWindowClass VELQUIN_WINDOW_CLASS)
velquin_app_config_text(kDescription VELQUIN_DESCRIPTION)
velquin_app_config_text(kVersionText VELQUIN_VERSION_TEXT)
if(NOT VELQUIN_VERSION_TEXT STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The program says version ${VELQUIN_VERSION_TEXT}, the project ${PROJECT_VERSION}")
endif()

# ---- The program ----
install(TARGETS solvaret RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- The desktop entry, the icons, the AppStream data ----
set(VELQUIN_DESKTOP_FILE ${CMAKE_BINARY_DIR}/packaging/${VELQUIN_APP_ID}.desktop)
set(VELQUIN_METAINFO_FILE ${CMAKE_BINARY_DIR}/packaging/${VELQUIN_APP_ID}.metainfo.xml)
configure_file(${VELQUIN_PACKAGING_DIR}/solvaret.desktop.in ${VELQUIN_DESKTOP_FILE} @ONLY)
configure_file(${VELQUIN_PACKAGING_DIR}/solvaret.metainfo.xml.in ${VELQUIN_METAINFO_FILE} @ONLY)
install(FILES ${VELQUIN_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VELQUIN_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# hicolor size -> the committed icon of that size.
set(VELQUIN_HICOLOR_ICONS
  16 16x16.png
  32 32x32.png
  48 48x48.png
  64 64x64.png
  128 128x128.png
  256 128x128@2x.png)
while(VELQUIN_HICOLOR_ICONS)
  list(POP_FRONT VELQUIN_HICOLOR_ICONS size file)
  install(FILES ${VELQUIN_ICON_DIR}/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${VELQUIN_APP_ID}.png)
endwhile()

# ---- FFmpeg beside the program ----
# The program looks beside its own executable for "ffmpeg-<target triple>",
# then "ffmpeg", before it falls back to the search path. A bundled copy is
# installed under the first name: a plain "ffmpeg" in /usr/bin would clash
# with the distribution's own and shadow it for every other program. On
# Linux the system's FFmpeg is the convention, so the copy is left out
# unless asked for; it is always available as the install component
# "ffmpeg" (cmake --install build --component ffmpeg).
if(APPLE)
  set(VELQUIN_BUNDLE_FFMPEG_DEFAULT ON)
else()
  set(VELQUIN_BUNDLE_FFMPEG_DEFAULT OFF)
endif()
option(VELQUIN_BUNDLE_FFMPEG "Install the FFmpeg this build found beside the solvaret executable"
       ${VELQUIN_BUNDLE_FFMPEG_DEFAULT})
find_program(VELQUIN_FFMPEG ffmpeg)

# The triple the program's own search uses (transcode::target_triple).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" velquin_cpu)
if(velquin_cpu MATCHES "^(arm64|aarch64)$")
  set(velquin_cpu aarch64)
elseif(velquin_cpu MATCHES "^(amd64|x86_64)$")
  set(velquin_cpu x86_64)
endif()
if(APPLE)
  set(VELQUIN_TARGET_TRIPLE ${velquin_cpu}-apple-darwin)
else()
  set(VELQUIN_TARGET_TRIPLE ${velquin_cpu}-unknown-linux-gnu)
endif()

if(VELQUIN_FFMPEG)
  # The program itself, not a link to it.
  file(REAL_PATH ${VELQUIN_FFMPEG} VELQUIN_FFMPEG_FILE)
  set(velquin_ffmpeg_default "")
  if(NOT VELQUIN_BUNDLE_FFMPEG)
    set(velquin_ffmpeg_default EXCLUDE_FROM_ALL)
  endif()
  install(PROGRAMS ${VELQUIN_FFMPEG_FILE}
          DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME ffmpeg-${VELQUIN_TARGET_TRIPLE}
          COMPONENT ffmpeg ${velquin_ffmpeg_default})
elseif(VELQUIN_BUNDLE_FFMPEG)
  message(FATAL_ERROR "VELQUIN_BUNDLE_FFMPEG is on, but no ffmpeg was found to bundle")
endif()

# ---- The Debian package ----
set(VELQUIN_DEB_MAINTAINER "Solvaret developers <packages@solvaret.invalid>" CACHE STRING
    "Maintainer written into the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME solvaret)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VELQUIN_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${VELQUIN_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The package's synopsis is the summary above; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${VELQUIN_PRODUCT_NAME} keeps a music library and copies it to digital audio\nplayers: it scans music folders with their tags and album art, plays\ntracks, keeps playlists, and plans and runs syncs onto a player.")
# The shared libraries' packages, from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Transcoding runs FFmpeg; opening a folder runs xdg-open; AAC playback in
# the page needs GStreamer's libav plugin.
set(velquin_recommends "xdg-utils, gstreamer1.0-libav")
if(NOT VELQUIN_BUNDLE_FFMPEG)
  string(PREPEND velquin_recommends "ffmpeg, ")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${velquin_recommends}")
include(CPack)
