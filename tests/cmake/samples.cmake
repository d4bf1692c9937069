# The sample renders' generator. `make_samples <dir>` writes them; the target regenerate_samples
# rewrites samples/renders, and the test checks that the committed files are what it writes.
add_executable(make_samples ${PROJECT_SOURCE_DIR}/samples/make_samples.cpp)
target_link_libraries(make_samples PRIVATE tarvolux_testsupport)
add_custom_target(regenerate_samples
  COMMAND make_samples ${PROJECT_SOURCE_DIR}/samples/renders
  COMMENT "Writing samples/renders")
add_test(NAME samples_reproducible COMMAND make_samples --check ${PROJECT_SOURCE_DIR}/samples/renders)
