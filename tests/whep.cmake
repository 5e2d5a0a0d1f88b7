# WHEP: the /whep routes against the real engine, and a WHEP player from the
# npm registry (installed by scripts/setup into tests/whep/node_modules) playing
# the built plug-in in headless Chromium.
add_executable(vorna_whep_tests whep/WhepRouteTests.cpp)
target_link_libraries(vorna_whep_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
target_compile_definitions(vorna_whep_tests PRIVATE VORNA_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/webrtc")
gtest_discover_tests(vorna_whep_tests
    TEST_PREFIX "whep."
    PROPERTIES ${PORT_LOCK} LABELS "whep" TIMEOUT ${GTEST_TIMEOUT}
    DISCOVERY_TIMEOUT 60)

# Headless Chromium plays the built plug-in, loaded in the headless host, with
# the players; their hang-ups must bring the host's output back at once.
add_test(NAME whep.players
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whep/whep_player_check.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(whep.players PROPERTIES ${PORT_LOCK} LABELS "whep;browser;external" TIMEOUT 180)
