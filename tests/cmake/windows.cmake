# Windows build only: the tools and the plugin write the Linux build's bytes on the same inputs
# (configure with -DTARVOLUX_REFERENCE_BUILD=<a Linux build directory>; test-windows.sh does).
if(WIN32 AND TARVOLUX_REFERENCE_BUILD)
  add_test(NAME same_bytes_as_linux
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/same_bytes.sh ${PROJECT_SOURCE_DIR}
                   ${TARVOLUX_REFERENCE_BUILD} ${PROJECT_BINARY_DIR} ${TARVOLUX_WINE_LOADER})
endif()
