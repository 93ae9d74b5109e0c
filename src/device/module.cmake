# The built-in player preset catalogue, embedded as a byte array.
set(VELQUIN_DAP_PRESETS_JSON ${CMAKE_SOURCE_DIR}/src/device/dap_presets.json)
set(VELQUIN_DAP_PRESETS_CPP ${CMAKE_BINARY_DIR}/generated/device/dap_presets_document.cpp)
add_custom_command(
  OUTPUT ${VELQUIN_DAP_PRESETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/device
  COMMAND ${CMAKE_COMMAND}
          -DINPUT=${VELQUIN_DAP_PRESETS_JSON}
          -DOUTPUT=${VELQUIN_DAP_PRESETS_CPP}
          -DNAMESPACE=velquin::dap_presets::detail
          -DSYMBOL=document
          -P ${CMAKE_SOURCE_DIR}/src/device/embed_bytes.cmake
  DEPENDS ${VELQUIN_DAP_PRESETS_JSON} ${CMAKE_SOURCE_DIR}/src/device/embed_bytes.cmake
  COMMENT "Embedding dap_presets.json"
  VERBATIM)
target_sources(velquin_device PRIVATE ${VELQUIN_DAP_PRESETS_CPP})
