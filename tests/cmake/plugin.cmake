# The plugin tests load the built module as a host does (by path, through the example host's
# module loader), run the example host, and check the file naming helpers directly through the
# plugin's internal library.
if(TARGET plugin_test AND TARGET tarvolux_plugin)
  add_dependencies(plugin_test tarvolux_plugin tarvolux_example_host)
  target_link_libraries(plugin_test PRIVATE tarvolux_plugin_core tarvolux_module_loader PNG::PNG JPEG::JPEG)
  target_compile_definitions(plugin_test PRIVATE
    TARVOLUX_PLUGIN_MODULE="$<TARGET_FILE:tarvolux_plugin>"
    TARVOLUX_EXAMPLE_HOST="$<TARGET_FILE:tarvolux_example_host>")
  # The DLL's export table as the toolchain's objdump reads it: exactly the three functions.
  if(WIN32)
    # The toolchain's own objdump, which reads the architecture's export table.
    find_program(TARVOLUX_OBJDUMP NAMES ${TARVOLUX_MINGW_TRIPLE}-objdump objdump)
    add_test(NAME plugin_dll_exports
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${TARVOLUX_OBJDUMP} -DMODULE=$<TARGET_FILE:tarvolux_plugin>
                     -P ${PROJECT_SOURCE_DIR}/tests/windows/check_exports.cmake)
  endif()
endif()
