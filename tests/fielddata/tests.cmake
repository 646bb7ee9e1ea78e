# Equipment and position run against the fake service; the feed is a loopback socket.
target_link_libraries(${target} PRIVATE fake_infrakit)
