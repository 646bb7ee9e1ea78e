target_link_libraries(${target} PRIVATE fake_infrakit CURL::libcurl)
add_dependencies(${target} fake-infrakit)
