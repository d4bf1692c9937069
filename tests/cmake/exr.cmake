# The OpenEXR end-to-end tests run the built program; their 16-bit PNG is also read by the
# decoder that shares no code with libpng.
add_dependencies(exr_tool_test tarvolux)
find_program(TARVOLUX_PYTHON3 NAMES python3 HINTS /usr/bin)
if(TARVOLUX_PYTHON3 AND NOT CMAKE_CROSSCOMPILING)
  target_compile_definitions(exr_tool_test PRIVATE TARVOLUX_PYTHON3="${TARVOLUX_PYTHON3}")
endif()
