# The replay test runs the fuzz targets' checks, built here without clang or libFuzzer.
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
target_sources(fuzz_replay_test PRIVATE ${TARVOLUX_FUZZ_SOURCES})
target_link_libraries(fuzz_replay_test PRIVATE ZLIB::ZLIB)
