# What the two Windows cross builds share: Debian's MinGW-w64 compilers (posix thread model: the
# win32 one of GCC 12 has no std::thread or std::mutex), everything linked statically, and the
# test programs run through Wine so that ctest works on the Linux side. Included by
# i686-w64-mingw32.cmake and x86_64-w64-mingw32.cmake after they set TARVOLUX_MINGW_TRIPLE and
# TARVOLUX_WINE_LOADER.
#
# The static zlib, libpng, libjpeg, libdeflate and GoogleTest are looked up in TARVOLUX_WINDOWS_SYSROOT
# (scripts/test-windows.sh builds them there and sets it); by default in the sysroot that script
# built last for this compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TARVOLUX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVOLUX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVOLUX_MINGW_TRIPLE}-windres)

if(DEFINED ENV{TARVOLUX_WINDOWS_SYSROOT})
  set(TARVOLUX_WINDOWS_SYSROOT "$ENV{TARVOLUX_WINDOWS_SYSROOT}")
elseif(NOT TARVOLUX_WINDOWS_SYSROOT)
  set(TARVOLUX_WINDOWS_SYSROOT /opt/tarvolux-windows/${TARVOLUX_MINGW_TRIPLE})
endif()
set(CMAKE_FIND_ROOT_PATH ${TARVOLUX_WINDOWS_SYSROOT} /usr/${TARVOLUX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)  # libz.a, not the import library of zlib1.dll

# Everything linked in: the .exe and .dll files need no libstdc++ or winpthread DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${TARVOLUX_EXE_LINKER_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Wine's own loader for the architecture, not the /usr/bin/wine wrapper: the wrapper takes the
# 32-bit loader whenever that is installed, runnable or not. TARVOLUX_WINE names another one.
# Through tests/windows/wine_run.sh, which starts a program again when Wine could not.
if(DEFINED ENV{TARVOLUX_WINE})
  set(TARVOLUX_WINE_LOADER "$ENV{TARVOLUX_WINE}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR bash ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_run.sh
    ${TARVOLUX_WINE_LOADER})
