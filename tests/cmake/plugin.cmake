# The plugin tests load the built module as a host does (dlopen by path), run the example host,
# and check the file naming helpers directly through the plugin's internal library.
if(TARGET plugin_test AND TARGET tarvolux_plugin)
  add_dependencies(plugin_test tarvolux_plugin tarvolux_example_host)
  target_link_libraries(plugin_test PRIVATE tarvolux_plugin_core PNG::PNG JPEG::JPEG ${CMAKE_DL_LIBS})
  target_compile_definitions(plugin_test PRIVATE
    TARVOLUX_PLUGIN_MODULE="$<TARGET_FILE:tarvolux_plugin>"
    TARVOLUX_EXAMPLE_HOST="$<TARGET_FILE:tarvolux_example_host>")
endif()
