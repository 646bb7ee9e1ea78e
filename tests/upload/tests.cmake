# The upload tests talk TLS to the in-process fake service.
target_link_libraries(${target} PRIVATE fake_infrakit)
