# The layer check itself, on a tree of its own (host objects and nm; not in a cross build).
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME check_deps_layers
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/check_deps_test.sh ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER})
endif()
