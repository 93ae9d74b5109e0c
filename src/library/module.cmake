# Thumbnail resampling: stb_image_resize's declarations come from the header
# in libstb-dev; libstb holds the compiled implementation.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(velquin_library PUBLIC PkgConfig::STB)
