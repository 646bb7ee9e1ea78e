# The lookup runs against the fake service with a temporary data root.
target_link_libraries(${target} PRIVATE fake_infrakit)
