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
