# Cross-builds the headless programs for 64-bit Windows with Debian's mingw-w64 (the variant with
# POSIX threads, which std::thread needs). The libraries come from scripts/build-windows-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRIMVALE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRIMVALE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRIMVALE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${BRIMVALE_MINGW_HOST}-windres)

get_filename_component(BRIMVALE_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/usr ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${BRIMVALE_MINGW_HOST} ${BRIMVALE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the Windows libraries' files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${BRIMVALE_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The programs carry their C and C++ runtimes, so they run without extra DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Runs the cross-built test programs (and gtest's test discovery) under Wine; cmake/windows.cmake
# gives it a Wine prefix of its own inside the build directory.
find_program(BRIMVALE_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
