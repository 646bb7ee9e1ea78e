# The Windows build of the core: the platform layer of platform/windows/ in place of the
# Linux one, and the system libraries that layer calls. Included from the top-level
# CMakeLists.txt after the core's sources are listed.
list(FILTER ZARVO_CORE_SOURCES EXCLUDE REGEX "/platform/linux/[^/]*\\.cpp$")
file(GLOB ZARVO_WINDOWS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/*.cpp)
list(APPEND ZARVO_CORE_SOURCES ${ZARVO_WINDOWS_SOURCES})

# Winsock (TCP feed), the data protection (password), COM and WMI (serial number), the
# registry and the security calls (advapi32), normalization (normaliz), the crash reports
# (wer), the proxy settings (winhttp), and what the static OpenSSL and libcurl need.
set(ZARVO_WINDOWS_LIBS ws2_32 crypt32 ole32 oleaut32 wbemuuid advapi32 bcrypt user32 iphlpapi normaliz wer winhttp)

# The core target is made after this file is read: link the libraries when the directory is done.
cmake_language(DEFER CALL target_link_libraries zarvo_core PUBLIC ${ZARVO_WINDOWS_LIBS})

# The tests list their cases when CTest runs them (under wine64), not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# mingw-w64 declares the reentrant POSIX time calls (localtime_r, gmtime_r) on request; for
# every target of the build (the core, the fake service, the tests).
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)

# The platform layer on its own, so that its tests (tests/windows) build and run under Wine
# independently of the rest of the core.
file(GLOB ZARVO_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cpp)
add_library(zarvo_platform STATIC ${ZARVO_PLATFORM_SOURCES} ${ZARVO_WINDOWS_SOURCES})
target_include_directories(zarvo_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(zarvo_platform PRIVATE ${ZARVO_WARNINGS})
target_link_libraries(zarvo_platform PUBLIC Threads::Threads PkgConfig::SODIUM ${ZARVO_WINDOWS_LIBS})

# The Windows agent with its Win32 shell (its link to the core is resolved once the core target
# exists).
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/win32)

# Every executable of the build (the agent, the fake service, the converter stand-in, the test
# programs) carries the UTF-8 runtime of platform/windows/runtime: the application manifest
# with the UTF-8 process code page, and the C runtime's multibyte conversion as UTF-8, so that
# a std::filesystem::path made from UTF-8 text names the file that text names. As objects on
# each link line, ahead of the C runtime's own library.
enable_language(RC)
add_library(zarvo_windows_runtime OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/runtime/utf8_multibyte.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/runtime/utf8_manifest.rc)
target_include_directories(zarvo_windows_runtime PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/runtime)
target_compile_options(zarvo_windows_runtime PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZARVO_WARNINGS}>)

function(zarvo_link_windows_runtime dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_property(TARGET ${t} APPEND PROPERTY LINK_LIBRARIES zarvo_windows_runtime)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    zarvo_link_windows_runtime(${d})
  endforeach()
endfunction()
cmake_language(DEFER CALL zarvo_link_windows_runtime ${CMAKE_CURRENT_SOURCE_DIR})
