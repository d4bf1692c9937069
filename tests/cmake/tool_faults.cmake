# The fault cases run the built program.
add_dependencies(tool_faults_test tarvolux)
