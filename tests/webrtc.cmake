# Opus encoding and WebRTC delivery.
add_executable(vorna_webrtc_tests
    webrtc/OpusEncoderTests.cpp)
target_link_libraries(vorna_webrtc_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
gtest_discover_tests(vorna_webrtc_tests
    TEST_PREFIX "webrtc."
    PROPERTIES ${PORT_LOCK} LABELS "webrtc"
    DISCOVERY_TIMEOUT 60)
