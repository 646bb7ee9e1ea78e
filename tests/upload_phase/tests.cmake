# The upload phase runs against the in-process fake service over TLS; the whole-iteration
# test also runs the stand-in DG1 converter.
target_link_libraries(${target} PRIVATE fake_infrakit)
add_dependencies(${target} fake_converter)
target_compile_definitions(${target} PRIVATE ZARVO_FAKE_CONVERTER="$<TARGET_FILE:fake_converter>")
