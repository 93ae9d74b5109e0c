# The window's tests that need a display run under xvfb-run, which gives each
# test process a display of its own (and the test discovery one as well).
if(TARGET velquin_shell)
  find_program(VELQUIN_XVFB_RUN xvfb-run)
  file(GLOB window_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/window/*.cpp)
  if(VELQUIN_XVFB_RUN AND window_test_sources)
    add_executable(tests_shell_window ${window_test_sources})
    # Its own main (window_main.cpp) takes the process out of the desktop
    # session it was started from.
    target_link_libraries(tests_shell_window PRIVATE velquin_test_support velquin_shell GTest::gtest)
    set_target_properties(tests_shell_window PROPERTIES
      CROSSCOMPILING_EMULATOR "${VELQUIN_XVFB_RUN};-a;-s;-screen 0 1600x1000x24")
    gtest_discover_tests(tests_shell_window
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS shell TIMEOUT 300)
  elseif(NOT VELQUIN_XVFB_RUN)
    message(WARNING "xvfb-run not found: the window tests that need a display are not built")
  endif()
endif()
