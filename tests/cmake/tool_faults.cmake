# The fault cases run the built program.
add_dependencies(tool_faults_test tarvolux)
# Windows build under Wine: the full disk, by the Linux file size limit on the Windows program.
if(WIN32 AND TARVOLUX_WINE_LOADER)
  add_test(NAME full_disk_windows
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/full_disk.sh ${PROJECT_BINARY_DIR}
                   ${TARVOLUX_WINE_LOADER})
endif()
