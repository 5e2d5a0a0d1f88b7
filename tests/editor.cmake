# The status screen and its retro text, rendered off screen with no display.
vorna_gtest(vorna_editor_tests PREFIX "editor." LABELS editor NO_PORT NO_DISPLAY SOURCES
    editor/BinaryDataTests.cpp
    editor/RetroTextTests.cpp
    editor/StatusScreenTests.cpp
    editor/QrCodeTests.cpp
    editor/NotesScreenTests.cpp)
target_compile_definitions(vorna_editor_tests PRIVATE
    VORNA_FONT_FILE="${PROJECT_SOURCE_DIR}/plugin/resources/VT323-Regular.ttf")

# The window's relay line, under the status screen.
vorna_gtest(vorna_relay_line_tests PREFIX "relay." LABELS relay NO_DISPLAY TIMEOUT 120 SOURCES editor/RelayLineTests.cpp)

# The window's listen screen, its QR code read back by a real decoder.
vorna_gtest(vorna_listen_screen_tests PREFIX "listen." LABELS listen NO_DISPLAY SOURCES editor/ListenScreenTests.cpp)

# The editor in a real X window: the headless host opens it on an Xvfb display and
# the check grabs it with xwd. It regenerates the README's screenshot with
#   xvfb-run -a -s "-screen 0 640x480x24" tests/editor/window_check.py \
#       --host build/tools/vorna-host --plugin <VORNA.vst3> --png docs/status-screen.png
add_test(NAME editor.real_window
    COMMAND xvfb-run -a -s "-screen 0 640x480x24"
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/editor/window_check.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(editor.real_window PROPERTIES ${PORT_LOCK} LABELS "editor;x11" TIMEOUT 60)

# The NOTES screen in a real X window: a posted note shows after two clicks,
# and the next one takes the first row while the screen is up.
add_test(NAME editor.notes_window
    COMMAND xvfb-run -a -s "-screen 0 640x480x24"
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/editor/notes_window_check.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(editor.notes_window PROPERTIES ${PORT_LOCK} LABELS "editor;x11" TIMEOUT 60)
