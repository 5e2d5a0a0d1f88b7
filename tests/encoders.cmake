# The encoders, each decoded back by a real decoder (the FLAC encoder's tests
# sit with the lossless lane, in fanout/).
vorna_gtest(vorna_mp3_encoder_tests PREFIX "mp3_http." LABELS mp3_http SOURCES encoders/Mp3EncoderTests.cpp)
vorna_gtest(vorna_opus_encoder_tests PREFIX "webrtc." LABELS webrtc SOURCES encoders/OpusEncoderTests.cpp)
