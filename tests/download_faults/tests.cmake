# The download faults run the real HTTP layer against a loopback server, with the body written
# through a failing file system.
pkg_check_modules(DOWNLOAD_FAULTS_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE PkgConfig::DOWNLOAD_FAULTS_HTTPLIB)
