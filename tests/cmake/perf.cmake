# The fast-path tests run the built program against a plain reference.
add_dependencies(fastpath_test tarvolux)
