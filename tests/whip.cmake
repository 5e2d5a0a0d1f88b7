# The WHIP client: relay.conf's WHIP keys, the Link headers of a 201, and the
# client thread against a small HTTPS WHIP server (support/whip_stub.py) that
# the tests start with a certificate authority of their own.

vorna_gtest(vorna_whip_tests PREFIX "whip." LABELS whip NO_PORT NO_DISPLAY TIMEOUT 120 SOURCES
    whip/IceServerLinksTests.cpp
    whip/WhipConfigTests.cpp)

# The client against whip_stub.py on loopback.
vorna_gtest(vorna_whip_client_tests PREFIX "whip." LABELS whip NO_PORT NO_DISPLAY TIMEOUT 120 SOURCES
    whip/WhipClientTests.cpp)

# The built bundle in the headless host against whip_stub.py, an aiortc peer
# answering: the failures' status lines in order, on air, the DELETE at quit,
# a session the SFU drops noticed and replaced,
# the token in no output; and no WHIP thread without whip_url.
foreach(case IN ITEMS on_air dropped idle)
    add_test(NAME whip.host_${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whip/test_whip_host.py
                $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE} ${case})
    set_tests_properties(whip.host_${case} PROPERTIES ${PORT_LOCK} LABELS "whip" TIMEOUT 120)
endforeach()

# Publishing by WHIP to a real SFU: Janus (Debian's 1.1.2) started by each test
# in the test's own namespace, with a WHIP front over HTTPS on its API and
# aiortc subscribers pulling the track from Janus (tests/support/janus_rig.py).
# Janus keeps its own time on two busy cores: every one of these is external.

# The rig by itself: an aiortc publisher by WHIP, Janus, an aiortc subscriber.
add_test(NAME whip.janus_rig
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whip/rig_check.py)
set_tests_properties(whip.janus_rig PROPERTIES FIXTURES_REQUIRED private_network
                     LABELS "whip;external" TIMEOUT 90)

# The built bundle in the headless host publishing to Janus by WHIP: on air and
# heard in stereo on the SFU, Janus gone for 5 s and back, UDP to Janus blocked.
foreach(case IN ITEMS on_air restart ice_block)
    add_test(NAME whip.janus.${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whip/whip_e2e.py
                $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE} ${case})
    set_tests_properties(whip.janus.${case} PROPERTIES ${PORT_LOCK} LABELS "whip;external" TIMEOUT 150)
endforeach()

# Carrying it further, as docs/whip.md tells: the VideoRoom's RTP forwarder
# feeds a second Janus, whose Streaming mountpoint a listener there hears.
add_test(NAME whip.janus_forward
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/whip/forward_check.py)
set_tests_properties(whip.janus_forward PROPERTIES FIXTURES_REQUIRED private_network
                     LABELS "whip;external" TIMEOUT 90)
