# The end-to-end tests run the built agent as a child process; they need it built first.
target_sources(${target} PRIVATE ${dir}/agent_process.cpp ${dir}/qt_app.cpp)
target_include_directories(${target} PRIVATE ${dir})
add_dependencies(${target} zarvo-infrakit)
# The tray and root in process, and a stand-in notification service on a private bus.
target_link_libraries(${target} PRIVATE zarvo_gui)
if(TARGET fake_infrakit)
  target_link_libraries(${target} PRIVATE fake_infrakit)
  target_compile_definitions(${target} PRIVATE ZARVO_HAVE_FAKE_INFRAKIT=1)
endif()
