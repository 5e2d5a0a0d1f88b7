# The Icecast relay: relay.conf, the frame queue between the streaming thread and
# the relay, and the built plug-in relaying to a real Icecast that the tests start.

vorna_gtest(vorna_relay_tests PREFIX "relay." LABELS relay NO_DISPLAY TIMEOUT 120 SOURCES
    relay/RelayConfigTests.cpp
    relay/RelayQueueTests.cpp
    relay/IcecastRelayTests.cpp
    relay/UplinkWatchTests.cpp)

# The resolver's entry points are this program's own, so that a lookup can be
# made to hang; libshout, a shared library, must find its getaddrinfo here.
vorna_gtest(vorna_relay_lookup_tests PREFIX "relay." LABELS relay NO_DISPLAY TIMEOUT 120 LIBS ${CMAKE_DL_LIBS}
    SOURCES relay/RelayLookupTests.cpp)
target_link_options(vorna_relay_lookup_tests PRIVATE "LINKER:--export-dynamic-symbol=getaddrinfo")

# Each case runs in a network namespace of its own: Icecast and port 3000 stay
# private, and the stall cases may shrink the namespace's TCP buffers.
# The TLS case also gets a mount namespace, for an /etc/hosts of its own; the
# slow uplink case limits Icecast's port with nftables there.
foreach(case IN ITEMS on_air restart login_refused stall bad_config rate_change tls slow_uplink)
    add_test(NAME relay.${case}
        COMMAND unshare -n -m sh -c "ip link set lo up && exec /usr/bin/python3 \"$0\" \"$1\" \"$2\" ${case}"
                ${CMAKE_CURRENT_SOURCE_DIR}/relay/test_relay.py $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
    # Every case but the configuration one drives a real Icecast, whose own
    # timing on two busy cores earns such a test its one second run.
    if(case STREQUAL "bad_config")
        set(labels "relay")
    else()
        set(labels "relay;external")
    endif()
    set_tests_properties(relay.${case} PROPERTIES ${PORT_LOCK} LABELS "${labels}" TIMEOUT 150)
endforeach()
