# The layer rule, checked with each layer's own include directories (the ones
# its sources compile with): a header of the layer itself or below compiles,
# a header of the layer above is not found.
#   layer   allowed header          refused header
set(VELQUIN_LAYER_PROBES
  common  common/result.h         library/db.h
  library library/db.h            device/sync_engine.h
  device  device/sync_engine.h    app/lib.h
  artwork device/sync_engine.h    app/lib.h)
while(VELQUIN_LAYER_PROBES)
  list(POP_FRONT VELQUIN_LAYER_PROBES layer allowed refused)
  add_test(NAME Layers.${layer}.RefusesTheLayerAbove
    COMMAND ${CMAKE_COMMAND}
      -DCOMPILER=${CMAKE_CXX_COMPILER}
      -DSTANDARD=${CMAKE_CXX23_STANDARD_COMPILE_OPTION}
      "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:velquin_${layer},INCLUDE_DIRECTORIES>,|>"
      -DALLOWED=${allowed}
      -DREFUSED=${refused}
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layers/${layer}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_include.cmake)
  set_tests_properties(Layers.${layer}.RefusesTheLayerAbove PROPERTIES LABELS layers TIMEOUT 120)
endwhile()
