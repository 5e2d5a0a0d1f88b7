# MP3 over HTTP: the encoder, the server's routes and replies, the listener
# fan-out, and real players decoding the stream.

add_executable(vorna_mp3_http_tests
    mp3_http/Mp3EncoderTests.cpp
    mp3_http/HttpServerTests.cpp
    mp3_http/FanOutTests.cpp
    mp3_http/StreamDecodeTests.cpp
    mp3_http/OfferRouteTests.cpp
    mp3_http/IdleCrowdTests.cpp)
target_link_libraries(vorna_mp3_http_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
gtest_discover_tests(vorna_mp3_http_tests
    TEST_PREFIX "mp3_http."
    PROPERTIES ${PORT_LOCK} LABELS "mp3_http" TIMEOUT ${GTEST_TIMEOUT}
    DISCOVERY_TIMEOUT 60)

# Makes one listener's packets vanish with traffic control, inside a network
# namespace of its own (so it needs root, as CI has).
add_executable(vorna_mp3_vanish_test mp3_http/VanishedListenerTest.cpp)
target_link_libraries(vorna_mp3_vanish_test PRIVATE VORNA GTest::gtest)
add_test(NAME mp3_http.vanished_listener COMMAND vorna_mp3_vanish_test)
set_tests_properties(mp3_http.vanished_listener PROPERTIES LABELS "mp3_http" TIMEOUT 60)

# The built bundle in the headless host, with real listeners: the mute follows a
# /stream listener, refused rates never open the port, and Chromium plays it.
add_test(NAME mp3_http.mute_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/mp3_http/test_mute_e2e.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(mp3_http.mute_e2e PROPERTIES ${PORT_LOCK} LABELS "mp3_http" TIMEOUT 120)

add_test(NAME mp3_http.browser_audio
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/mp3_http/test_browser_audio.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(mp3_http.browser_audio PROPERTIES ${PORT_LOCK} LABELS "mp3_http;browser;external" TIMEOUT 90)
