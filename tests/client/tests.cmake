# The client tests run the real HTTP layer against the fake service, and a small plain
# HTTP server of their own for the pool's limits.
pkg_check_modules(CLIENT_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE fake_infrakit PkgConfig::CLIENT_TEST_HTTPLIB)
