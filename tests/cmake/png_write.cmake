# The PNG writer's output is also read by a decoder that shares no code with libpng (Python's zlib).
find_program(TARVOLUX_PYTHON3 NAMES python3 HINTS /usr/bin)
if(TARVOLUX_PYTHON3 AND NOT CMAKE_CROSSCOMPILING)
  target_compile_definitions(png_write_test PRIVATE TARVOLUX_PYTHON3="${TARVOLUX_PYTHON3}")
endif()
