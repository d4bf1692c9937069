# The README's farm recipes, run as the README writes them: GNU parallel on this machine, and Slurm
# on a one-node cluster the test starts and stops itself (as root; skipped otherwise). The recipes
# are read from TARVOLUX_FARM_DOC (README.md; the variable of that name in the test's environment
# wins).
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  set(TARVOLUX_FARM_DOC "${PROJECT_SOURCE_DIR}/README.md"
      CACHE FILEPATH "The markdown file whose farm recipes the farm tests run")
  foreach(engine parallel slurm)
    add_test(NAME farm_${engine}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/farm/${engine}_test.sh $<TARGET_FILE:tarvolux>
                     ${PROJECT_SOURCE_DIR} ${TARVOLUX_FARM_DOC})
    set_tests_properties(farm_${engine} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
endif()
