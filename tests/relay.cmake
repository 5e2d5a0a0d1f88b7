# The Icecast relay: relay.conf, the frame queue between the streaming thread and
# the relay, and the built plug-in relaying to a real Icecast that the tests start.

add_executable(vorna_relay_tests
    relay/RelayConfigTests.cpp
    relay/RelayQueueTests.cpp
    relay/IcecastRelayTests.cpp
    relay/RelayLineTests.cpp)
target_link_libraries(vorna_relay_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
gtest_discover_tests(vorna_relay_tests
    TEST_PREFIX "relay."
    PROPERTIES ${PORT_LOCK} LABELS "relay" ENVIRONMENT "DISPLAY="
    DISCOVERY_TIMEOUT 60)

# Each case runs in a network namespace of its own: Icecast and port 3000 stay
# private, and the stall case may shrink the namespace's TCP buffers.
foreach(case IN ITEMS on_air restart login_refused stall bad_config)
    add_test(NAME relay.${case}
        COMMAND unshare -n sh -c "ip link set lo up && exec /usr/bin/python3 \"$0\" \"$1\" \"$2\" ${case}"
                ${CMAKE_CURRENT_SOURCE_DIR}/relay/test_relay.py $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
    set_tests_properties(relay.${case} PROPERTIES ${PORT_LOCK} LABELS "relay" TIMEOUT 150)
endforeach()
