# The listener fan-out: MP3 listeners fed, stalled, shut down and decoded; the
# lossless lane (the FLAC encoder decoded back, /stream.flac's reply and rules,
# the streaming thread's FLAC work).
vorna_gtest(vorna_fanout_tests PREFIX "mp3_http." LABELS mp3_http SOURCES
    fanout/FanOutTests.cpp
    fanout/StreamDecodeTests.cpp)
vorna_gtest(vorna_lossless_tests PREFIX "lossless." LABELS lossless SOURCES
    fanout/LosslessTests.cpp
    fanout/LaneRestartTests.cpp)

# Makes one listener's packets vanish with traffic control, inside a network
# namespace of its own (so it needs root, as CI has).
add_executable(vorna_mp3_vanish_test fanout/VanishedListenerTest.cpp)
target_link_libraries(vorna_mp3_vanish_test PRIVATE VORNA GTest::gtest)
add_test(NAME mp3_http.vanished_listener COMMAND vorna_mp3_vanish_test)
set_tests_properties(mp3_http.vanished_listener PROPERTIES LABELS "mp3_http" TIMEOUT 60)
