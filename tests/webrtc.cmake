# Opus encoding and WebRTC delivery.
add_executable(vorna_webrtc_tests
    webrtc/OpusEncoderTests.cpp
    webrtc/WebRtcPeerTests.cpp)
target_link_libraries(vorna_webrtc_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
target_compile_definitions(vorna_webrtc_tests PRIVATE VORNA_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/webrtc")
gtest_discover_tests(vorna_webrtc_tests
    TEST_PREFIX "webrtc."
    PROPERTIES ${PORT_LOCK} LABELS "webrtc"
    DISCOVERY_TIMEOUT 60)
