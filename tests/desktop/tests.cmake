# The window tests need Qt: they link the GUI library and run offscreen with their own main
# (a QApplication must exist before any widget).
find_package(Qt6 REQUIRED COMPONENTS Test)
target_sources(${target} PRIVATE ${dir}/qt_main.cpp)
target_link_libraries(${target} PRIVATE zarvo_gui Qt6::Test)
