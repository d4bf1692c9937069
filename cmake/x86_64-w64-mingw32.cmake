# Cross build for 64-bit Windows (see mingw-w64.cmake).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TARVOLUX_MINGW_TRIPLE x86_64-w64-mingw32)
set(TARVOLUX_WINE_LOADER /usr/lib/wine/wine64)
set(TARVOLUX_EXE_LINKER_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
