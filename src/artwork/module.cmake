# The HTTP client talks to the online services through libcurl.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(velquin_artwork PUBLIC PkgConfig::LIBCURL)
