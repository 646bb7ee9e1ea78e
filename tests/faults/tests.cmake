# The fault campaign runs the built agent against the fake service in process; it borrows the
# end-to-end tests' process runner.
target_sources(${target} PRIVATE ${dir}/campaign.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/agent_process.cpp)
target_include_directories(${target} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/tests/e2e)
target_link_libraries(${target} PRIVATE fake_infrakit)
add_dependencies(${target} zarvo-infrakit)
