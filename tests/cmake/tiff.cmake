# The TIFF writer's files are also read by libtiff directly, without the project's reader.
target_link_libraries(tiff_test PRIVATE TIFF::TIFF)
# The end-to-end cases run the built program.
add_dependencies(tiff_test tarvolux)
