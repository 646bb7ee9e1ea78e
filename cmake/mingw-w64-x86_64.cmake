# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain (posix thread model:
# std::thread and std::mutex need it).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DZARVO_WINDOWS_DEPS=<prefix of the cross-built libraries>
#
# scripts/build-windows builds that prefix. Test programs run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZARVO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZARVO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZARVO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZARVO_MINGW_HOST}-windres)
set(CMAKE_AR ${ZARVO_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZARVO_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ZARVO_WINDOWS_DEPS AND DEFINED ENV{ZARVO_WINDOWS_DEPS})
  set(ZARVO_WINDOWS_DEPS $ENV{ZARVO_WINDOWS_DEPS})
endif()
if(NOT ZARVO_WINDOWS_DEPS)
  message(FATAL_ERROR "Set ZARVO_WINDOWS_DEPS to the prefix of the cross-built libraries (scripts/build-windows deps)")
endif()
# The toolchain file is read again for every try-compile: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZARVO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ZARVO_MINGW_HOST} ${ZARVO_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${ZARVO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix only, never the build machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${ZARVO_WINDOWS_DEPS}/lib/pkgconfig:${ZARVO_WINDOWS_DEPS}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Every library is static, the compiler's runtime too: a test program runs without DLLs
# beside it.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${ZARVO_WINDOWS_DEPS})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The headers of Windows 10 and later (LCMapStringEx, GetTickCount64, ...).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Programs built here run under wine64 on the build machine; the tests are listed when CTest
# runs them, not at build time.
find_program(ZARVO_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZARVO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZARVO_WINE64})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
