# The Debian package, made and used as a user would (not in the sanitizer build, whose binaries
# need the sanitizer's runtime, nor in a Windows build).
if(NOT TARVOLUX_SANITIZE AND NOT WIN32)
  add_test(NAME package_install
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
endif()
