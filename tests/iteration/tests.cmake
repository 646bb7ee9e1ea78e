# Whole iterations against the fake service over TLS, with a GNSS feed on loopback.
target_link_libraries(${target} PRIVATE fake_infrakit)
