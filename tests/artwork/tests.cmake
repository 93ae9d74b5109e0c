# The fake online services as a program (see tests/support/fake_services.h),
# for tests that run the application in a process of its own.
add_executable(fake_services ${CMAKE_CURRENT_LIST_DIR}/../support/fake_services_program/main.cpp)
target_link_libraries(fake_services PRIVATE velquin_test_support)
set_target_properties(fake_services PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
