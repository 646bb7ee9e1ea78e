# Multi-iteration scenarios of the built agent against the fake service, one CTest test per
# scenario file in cases/, so that they run in parallel. The list of files is part of the
# build: a new scenario file is picked up at the next build.
target_sources(${target} PRIVATE ${dir}/runner.cpp ${dir}/tray_driver.cpp
  ${PROJECT_SOURCE_DIR}/tests/e2e/agent_process.cpp)
target_include_directories(${target} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/tests/e2e)
target_link_libraries(${target} PRIVATE fake_infrakit)
add_dependencies(${target} zarvo-infrakit fake_converter)
target_compile_definitions(${target} PRIVATE ZARVO_FAKE_CONVERTER="$<TARGET_FILE:fake_converter>")
file(GLOB scenario_files CONFIGURE_DEPENDS ${dir}/cases/*.json)
set(scenario_names "")
foreach(f ${scenario_files})
  get_filename_component(n ${f} NAME_WE)
  list(APPEND scenario_names ${n})
endforeach()
list(JOIN scenario_names "," scenario_list)
target_compile_definitions(${target} PRIVATE ZARVO_SCENARIOS="${scenario_list}")
