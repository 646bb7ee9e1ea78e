# The DG1 tests run the stand-in converter as the outside program.
add_dependencies(${target} fake_converter)
target_compile_definitions(${target} PRIVATE ZARVO_FAKE_CONVERTER="$<TARGET_FILE:fake_converter>")
