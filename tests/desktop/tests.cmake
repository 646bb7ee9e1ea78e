# The window tests need Qt: they link the GUI library and run offscreen with their own main
# (a QApplication must exist before any widget).
find_package(Qt6 REQUIRED COMPONENTS Test)
target_sources(${target} PRIVATE ${dir}/qt_main.cpp)
target_link_libraries(${target} PRIVATE zarvo_gui Qt6::Test)

# The whole desktop side on Xvfb with a tray host and a notification daemon. Skipped (77)
# only where Xvfb is missing; screenshots land in desktop-artifacts/ of the build folder.
if(TARGET fake-infrakit)
  add_test(NAME desktop_tray
    COMMAND bash ${dir}/run_desktop.sh $<TARGET_FILE:zarvo-infrakit> $<TARGET_FILE:fake-infrakit>
            ${PROJECT_BINARY_DIR}/desktop-artifacts)
  set_tests_properties(desktop_tray PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 480 RUN_SERIAL TRUE)
endif()

# The window at 2x scaling on a 1280x800 screen (640x400 logical pixels): the log pane must
# stay readable there too.
add_test(NAME desktop_window_scaled
  COMMAND ${target} --gtest_filter=WindowTest.LogPaneIsReadableAndTheWindowFitsTheScreen:WindowTest.FormRowsStayTogetherWhenTheWindowGrows)
set_property(TEST desktop_window_scaled PROPERTY ENVIRONMENT
  QT_SCALE_FACTOR=2 QT_QPA_PLATFORM=offscreen:configfile=${dir}/field-pc-screen.json)
set_tests_properties(desktop_window_scaled PROPERTIES TIMEOUT 120)
