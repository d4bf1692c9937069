# The fuzz targets and the harness sources they need, shared by fuzz/CMakeLists.txt and the
# replay test. A format's target is there once its reader offers the bytes entries.
#   TARVOLUX_FUZZ_TARGETS        target names (folder names under fuzz/regressions, fuzz/seeds)
#   TARVOLUX_FUZZ_CHECK_<name>   the harness function of a target
#   TARVOLUX_FUZZ_SOURCES        harness sources
#   TARVOLUX_FUZZ_DEFINITIONS    TVX_FUZZ_HAVE_<FORMAT> for each format present
set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_fuzz_root ${_fuzz_dir} DIRECTORY)

set(TARVOLUX_FUZZ_TARGETS options commandline)
set(TARVOLUX_FUZZ_CHECK_options checkOptions)
set(TARVOLUX_FUZZ_CHECK_commandline checkCommandLine)
set(TARVOLUX_FUZZ_SOURCES ${_fuzz_dir}/harness.cpp)
set(TARVOLUX_FUZZ_DEFINITIONS)

# format;source unit;entry that must be defined there;targets;their checks
set(_fuzz_formats
    "radiance|radiance|decodeHdrFloat|radiance,hdr|checkRadiance,checkHdr"
    "png|png|decodePngPacked|png|checkPng"
    "bmp|bmp|decodeBmpPacked|bmp|checkBmp"
    "tga|tga|decodeTgaPacked|tga|checkTga"
    "jpeg|jpeg|decodeJpegPacked|jpeg|checkJpeg")
foreach(_spec ${_fuzz_formats})
  string(REPLACE "|" ";" _spec "${_spec}")
  list(GET _spec 0 _format)
  list(GET _spec 1 _unit)
  list(GET _spec 2 _entry)
  list(GET _spec 3 _names)
  list(GET _spec 4 _checks)
  set(_unit_file ${_fuzz_root}/formats/${_unit}.cpp)
  if(NOT EXISTS ${_unit_file})
    continue()
  endif()
  file(STRINGS ${_unit_file} _defined REGEX "^int ${_entry}\\(")
  if(NOT _defined)
    continue()
  endif()
  string(TOUPPER ${_format} _upper)
  list(APPEND TARVOLUX_FUZZ_DEFINITIONS TVX_FUZZ_HAVE_${_upper})
  list(APPEND TARVOLUX_FUZZ_SOURCES ${_fuzz_dir}/harness_${_format}.cpp)
  string(REPLACE "," ";" _names "${_names}")
  string(REPLACE "," ";" _checks "${_checks}")
  foreach(_name _check IN ZIP_LISTS _names _checks)
    list(APPEND TARVOLUX_FUZZ_TARGETS ${_name})
    set(TARVOLUX_FUZZ_CHECK_${_name} ${_check})
  endforeach()
endforeach()
