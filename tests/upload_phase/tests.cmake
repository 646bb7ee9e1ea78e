# The upload phase runs against the in-process fake service over TLS.
target_link_libraries(${target} PRIVATE fake_infrakit)
