# Remote deletions against the fake service over TLS.
target_link_libraries(${target} PRIVATE fake_infrakit)
