# The platform contract tests start a small child program of their own.
add_executable(platform_child ${dir}/platform_child.cpp)
target_compile_options(platform_child PRIVATE ${ZARVO_WARNINGS})
add_dependencies(${target} platform_child)
target_compile_definitions(${target} PRIVATE ZARVO_PLATFORM_CHILD="$<TARGET_FILE:platform_child>")
# The Windows shell's decisions are plain text over typed records: tested on both systems.
target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/win32/shell_text.cpp)
