# The end-to-end tests run the built program.
add_dependencies(tool_test tarvolux)
