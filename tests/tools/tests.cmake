# A preload library whose bind() always fails, for the start-up test of a
# media server that cannot bind. Built without sanitizers: it is loaded into
# a sanitized program ahead of everything else.
add_library(fail_bind_preload SHARED ${CMAKE_CURRENT_LIST_DIR}/fail_bind_preload.c)
target_compile_options(fail_bind_preload PRIVATE -fno-sanitize=all)
target_link_options(fail_bind_preload PRIVATE -fno-sanitize=all)
add_dependencies(velquin_test_support fail_bind_preload)
target_compile_definitions(velquin_test_support PUBLIC
  VELQUIN_FAIL_BIND_PRELOAD="$<TARGET_FILE:fail_bind_preload>")
