# Cross build for 32-bit Windows (see mingw-w64.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TARVOLUX_MINGW_TRIPLE i686-w64-mingw32)
set(TARVOLUX_WINE_LOADER /usr/lib/wine/wine)
# Large-address-aware programs get 4 GiB of address space on 64-bit Windows instead of 2: room
# for the sum of a large picture.
set(TARVOLUX_EXE_LINKER_FLAGS "-Wl,--large-address-aware")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
