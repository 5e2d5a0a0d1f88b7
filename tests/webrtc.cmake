# WebRTC delivery: the packetizer, the answer, sender reports, real aiortc
# peers and a hostile LAN (the Opus encoder's tests are in encoders/).
vorna_gtest(vorna_webrtc_tests PREFIX "webrtc." LABELS webrtc SOURCES
    webrtc/DelayedCopiesTests.cpp
    webrtc/GstSupportTests.cpp
    webrtc/RedEncoderTests.cpp
    webrtc/RtpOpusPacketizerTests.cpp
    webrtc/HostileLanTests.cpp
    webrtc/OutgoingIceTests.cpp
    webrtc/OutgoingOfferTests.cpp
    webrtc/OutgoingPeerTests.cpp
    webrtc/PipelineShutdownTests.cpp
    webrtc/SdpAnswerTests.cpp
    webrtc/SenderReportTests.cpp
    webrtc/SignalCallTests.cpp
    webrtc/SrtpShortcutTests.cpp
    webrtc/WebRtcPeerTests.cpp)

# Headless Chromium listens to the built plug-in, loaded in the headless host.
add_test(NAME webrtc.chromium
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/webrtc/chromium_check.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(webrtc.chromium PROPERTIES ${PORT_LOCK} LABELS "webrtc;browser;external" TIMEOUT 180)

# A GStreamer missing one plug-in that WebRTC needs, each in turn: /discover
# says so, both offer routes refuse at once, MP3 streams as before. Each case
# scans a fresh plug-in registry.
add_test(NAME webrtc.missing_elements
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/webrtc/test_missing_elements.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(webrtc.missing_elements PROPERTIES ${PORT_LOCK} LABELS "webrtc" TIMEOUT 300)

# Real-time priority in the host against a phone that floods NACKs and junk.
add_test(NAME webrtc.hostile_host
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/webrtc/hostile_host_check.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(webrtc.hostile_host PROPERTIES ${PORT_LOCK} LABELS "webrtc" TIMEOUT 180)

# A UDP flood at a connected phone's port leaves an ordinary thread of the host
# its share of the CPU, with real-time scheduling allowed.
add_test(NAME webrtc.hostile_starvation
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/webrtc/hostile_starvation_check.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(webrtc.hostile_starvation PROPERTIES ${PORT_LOCK} LABELS "webrtc" TIMEOUT 120)
