# The WHIP client: relay.conf's WHIP keys, the Link headers of a 201, and the
# client thread against a small HTTPS WHIP server (support/whip_stub.py) that
# the tests start with a certificate authority of their own.

vorna_gtest(vorna_whip_tests PREFIX "whip." LABELS whip NO_PORT NO_DISPLAY TIMEOUT 120 SOURCES
    whip/IceServerLinksTests.cpp
    whip/WhipConfigTests.cpp)

# The client against whip_stub.py on loopback.
vorna_gtest(vorna_whip_client_tests PREFIX "whip." LABELS whip NO_PORT NO_DISPLAY TIMEOUT 120 SOURCES
    whip/WhipClientTests.cpp)
