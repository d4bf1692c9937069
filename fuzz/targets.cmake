# The fuzz targets and the harness sources they need, shared by fuzz/CMakeLists.txt and the
# replay test.
#   TARVOLUX_FUZZ_TARGETS        target names (folder names under fuzz/regressions, fuzz/seeds)
#   TARVOLUX_FUZZ_CHECK_<name>   the harness function a target runs
#   TARVOLUX_FUZZ_SOURCES        harness sources
set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(TARVOLUX_FUZZ_TARGETS options commandline radiance hdr png bmp tga jpeg exr tiff)
set(TARVOLUX_FUZZ_CHECK_options checkOptions)
set(TARVOLUX_FUZZ_CHECK_commandline checkCommandLine)
set(TARVOLUX_FUZZ_CHECK_radiance checkRadiance)
set(TARVOLUX_FUZZ_CHECK_hdr checkHdr)
set(TARVOLUX_FUZZ_CHECK_png checkPng)
set(TARVOLUX_FUZZ_CHECK_bmp checkBmp)
set(TARVOLUX_FUZZ_CHECK_tga checkTga)
set(TARVOLUX_FUZZ_CHECK_jpeg checkJpeg)
set(TARVOLUX_FUZZ_CHECK_exr checkExr)
set(TARVOLUX_FUZZ_CHECK_tiff checkTiff)
set(TARVOLUX_FUZZ_SOURCES ${_fuzz_dir}/harness.cpp ${_fuzz_dir}/harness_radiance.cpp ${_fuzz_dir}/harness_png.cpp
                          ${_fuzz_dir}/harness_bmp.cpp ${_fuzz_dir}/harness_tga.cpp ${_fuzz_dir}/harness_jpeg.cpp
                          ${_fuzz_dir}/harness_exr.cpp ${_fuzz_dir}/harness_tiff.cpp)
