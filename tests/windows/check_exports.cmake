# Fails unless the export table of MODULE (a DLL) names exactly createImageWriterPlugin,
# destroyImageWriterPlugin and writeHostImageChannels, as OBJDUMP -p lists it.
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed")
endif()
# The name table: lines "\t[   0] +base[   1] 0000 name" after "[Ordinal/Name Pointer] Table".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[^\n]*\n)*)" table "${dump}")
set(names "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_@]*\n" found "${names}")
string(REPLACE "\n" "" found "${found}")
list(SORT found)
set(expected createImageWriterPlugin destroyImageWriterPlugin writeHostImageChannels)
# Every exported function has a name: no function is reachable by ordinal alone.
string(REGEX MATCH "Export Address Table -- Ordinal Base [0-9]+\n(([ \t]+\\[[^\n]*\n)*)" addresses "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] \\+base" slots "${CMAKE_MATCH_1}")
list(LENGTH slots functionCount)
if(NOT found STREQUAL expected OR NOT functionCount EQUAL 3)
  message(FATAL_ERROR "exports of ${MODULE}: names '${found}', ${functionCount} functions; want '${expected}'\n${table}")
endif()
message(STATUS "${MODULE} exports ${found}")
