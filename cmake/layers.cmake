# The include check of the layers: every build runs cmake/check_layers.cmake over src/ before any
# library is compiled (it reruns whenever a source changes). The order is TOLVRANE_LAYERS, then the
# platform layer, the embedded page's assets, the application shell and main.cpp.
set(TOLVRANE_LAYER_ORDER "")
foreach(layer IN LISTS TOLVRANE_LAYERS)
  if(layer STREQUAL "base")
    list(APPEND TOLVRANE_LAYER_ORDER ".")
  else()
    list(JOIN TOLVRANE_LAYER_${layer}_DIRS "," folders)
    list(APPEND TOLVRANE_LAYER_ORDER ${folders})
  endif()
endforeach()
list(APPEND TOLVRANE_LAYER_ORDER "platform,assets" app main)

file(GLOB_RECURSE layer_check_inputs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
set(layer_check_stamp ${CMAKE_BINARY_DIR}/layer-check.stamp)
add_custom_command(
  OUTPUT ${layer_check_stamp}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/src "-DLAYERS=${TOLVRANE_LAYER_ORDER}"
    -DDESKTOP_FROM=platform -DSTAMP=${layer_check_stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
  DEPENDS ${layer_check_inputs} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
  COMMENT "Checking the include direction of the layers"
  VERBATIM)
add_custom_target(tolvrane_layer_check DEPENDS ${layer_check_stamp})
