# The upload tests talk TLS to the in-process fake service, and plain HTTP to a small page
# server of their own (an address the agent must refuse).
pkg_check_modules(UPLOAD_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE fake_infrakit PkgConfig::UPLOAD_TEST_HTTPLIB)
