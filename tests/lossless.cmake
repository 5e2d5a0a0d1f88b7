# The lossless lane: the FLAC encoder decoded back, /stream.flac's reply and
# rules, the streaming thread's FLAC work, and a restart at another rate
# with a listener on each lane.

add_executable(vorna_lossless_tests lossless/LosslessTests.cpp lossless/LaneRestartTests.cpp)
target_link_libraries(vorna_lossless_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
gtest_discover_tests(vorna_lossless_tests
    TEST_PREFIX "lossless."
    PROPERTIES ${PORT_LOCK} LABELS "lossless" TIMEOUT ${GTEST_TIMEOUT}
    DISCOVERY_TIMEOUT 60)

# The built bundle in the headless host: /stream.flac decoded by the flac
# command is the host's audio bit for bit, at 44.1 and 48 kHz, mono and stereo.
add_test(NAME lossless.bit_exact
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/lossless/test_flac_bitexact.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(lossless.bit_exact PROPERTIES ${PORT_LOCK} LABELS "lossless" TIMEOUT 180)

# Real browsers on the /listen page's LOSSLESS switch, and WebKitGTK on the stream.
foreach(browser IN ITEMS chromium firefox)
    add_test(NAME lossless.${browser}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/lossless/browser_lossless.py
                --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE} --browser ${browser})
    set_tests_properties(lossless.${browser} PROPERTIES ${PORT_LOCK} LABELS "lossless;browser;external" TIMEOUT 180)
endforeach()

add_test(NAME lossless.webkit
    COMMAND xvfb-run -a -s "-screen 0 640x480x24"
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/lossless/webkit_flac.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(lossless.webkit PROPERTIES ${PORT_LOCK} LABELS "lossless;browser;external" TIMEOUT 120)
