# WHEP: the /whep routes against the real engine, and a WHEP player from the
# npm registry (installed by scripts/setup into tests/whep/node_modules) playing
# the built plug-in in headless Chromium.
add_executable(vorna_whep_tests whep/WhepRouteTests.cpp)
target_link_libraries(vorna_whep_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
target_compile_definitions(vorna_whep_tests PRIVATE VORNA_WEBRTC_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/webrtc")
gtest_discover_tests(vorna_whep_tests
    TEST_PREFIX "whep."
    PROPERTIES ${PORT_LOCK} LABELS "whep"
    DISCOVERY_TIMEOUT 60)
