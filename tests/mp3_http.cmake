# MP3 over HTTP: the encoder, the server's routes and replies, the listener
# fan-out, and real players decoding the stream.

add_executable(vorna_mp3_http_tests
    mp3_http/Mp3EncoderTests.cpp
    mp3_http/HttpServerTests.cpp
    mp3_http/FanOutTests.cpp
    mp3_http/StreamDecodeTests.cpp)
target_link_libraries(vorna_mp3_http_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
gtest_discover_tests(vorna_mp3_http_tests
    TEST_PREFIX "mp3_http."
    PROPERTIES ${PORT_LOCK} LABELS "mp3_http"
    DISCOVERY_TIMEOUT 60)
