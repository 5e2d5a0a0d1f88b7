# The status screen and its retro text, rendered off screen with no display.
add_executable(vorna_editor_tests
    editor/BinaryDataTests.cpp
    editor/RetroTextTests.cpp
    editor/StatusScreenTests.cpp)
target_link_libraries(vorna_editor_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
target_compile_definitions(vorna_editor_tests PRIVATE
    VORNA_FONT_FILE="${PROJECT_SOURCE_DIR}/plugin/resources/VT323-Regular.ttf")
# An empty DISPLAY proves the screen renders without an X server.
gtest_discover_tests(vorna_editor_tests
    TEST_PREFIX "editor."
    PROPERTIES LABELS "editor" ENVIRONMENT "DISPLAY="
    DISCOVERY_TIMEOUT 60)
