# The HTTP client talks to the online services through libcurl.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(velquin_artwork PUBLIC PkgConfig::LIBCURL)

# The contact address in the User-Agent of every online request
# ("Velquin/0.1.0 ({contact})"). The public services ask for one that reaches
# whoever ships the build; packagers set it.
set(VELQUIN_USER_AGENT_CONTACT "https://velquin.example" CACHE STRING
    "Contact address (web or mailto:) in the User-Agent of online art requests")
# It becomes a header line and a C string: printable ASCII only, no
# parentheses, quotes or backslashes.
if(NOT VELQUIN_USER_AGENT_CONTACT MATCHES "^[!-~][ -~]*$" OR VELQUIN_USER_AGENT_CONTACT MATCHES "[()\"\\\\]")
  message(FATAL_ERROR "VELQUIN_USER_AGENT_CONTACT must be printable ASCII without parentheses, quotes or "
                      "backslashes: '${VELQUIN_USER_AGENT_CONTACT}'")
endif()
target_compile_definitions(velquin_artwork PRIVATE VELQUIN_USER_AGENT_CONTACT="${VELQUIN_USER_AGENT_CONTACT}")
