# Cross build for 32-bit Windows with Debian's MinGW-w64 compiler (posix thread model: the win32
# one of GCC 12 has no std::thread or std::mutex). Test executables run through Wine, so ctest
# works on the Linux side. The static zlib, libpng, libjpeg and GoogleTest are looked up in
# TARVOLUX_WIN32_SYSROOT (scripts/test-windows.sh builds them there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

if(DEFINED ENV{TARVOLUX_WIN32_SYSROOT})
  set(TARVOLUX_WIN32_SYSROOT "$ENV{TARVOLUX_WIN32_SYSROOT}")
elseif(NOT TARVOLUX_WIN32_SYSROOT)
  set(TARVOLUX_WIN32_SYSROOT /opt/tarvolux-win32/sysroot)
endif()
set(CMAKE_FIND_ROOT_PATH ${TARVOLUX_WIN32_SYSROOT} /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)  # libz.a, not the import library of zlib1.dll

# Everything linked in: the .exe and .dll files need no libstdc++ or winpthread DLL beside them.
# Large-address-aware programs get 4 GiB of address space on 64-bit Windows instead of 2: room
# for the sum of a large picture.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--large-address-aware")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
