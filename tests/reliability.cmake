# Reliability: the plug-in against port squatters, idle and stalled peers,
# resets, a soak of connections and offers, restarts and shutdown under load.

vorna_gtest(vorna_reliability_tests PREFIX "reliability." LABELS reliability NO_DISPLAY SOURCES reliability/PortTakenTests.cpp)

# The fault tests against the running plug-in in the headless host, CI-sized:
# fewer soak cycles than the full run whose figures docs/reliability.md gives
#   scripts/offline-net tests/reliability/fault_tests.py build/tools/vorna-host <VORNA.vst3> --cycles 1000 --offers 100
# Under a sanitizer the allocator keeps freed memory in quarantine, so RSS says
# nothing there; descriptors and threads are still checked.
set(VORNA_FAULT_ARGS --cycles 200 --offers 10)
if(VORNA_SANITIZER)
    list(APPEND VORNA_FAULT_ARGS --sanitized)
endif()
add_test(NAME reliability.fault_tests
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/reliability/fault_tests.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE} ${VORNA_FAULT_ARGS})
set_tests_properties(reliability.fault_tests PROPERTIES ${PORT_LOCK} LABELS "reliability" TIMEOUT 300)

# Stop and re-prepare while an offer is being answered, in a namespace with
# nothing but loopback, where candidate gathering runs into its time-out.
add_executable(vorna_offer_shutdown_tests reliability/OfferShutdownTests.cpp)
target_link_libraries(vorna_offer_shutdown_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
target_compile_definitions(vorna_offer_shutdown_tests PRIVATE VORNA_TEST_SUPPORT_DIR="${VORNA_TEST_SUPPORT_DIR}")
add_test(NAME reliability.offer_shutdown
    COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\"" $<TARGET_FILE:vorna_offer_shutdown_tests>)
set_tests_properties(reliability.offer_shutdown PROPERTIES LABELS "reliability" TIMEOUT 120)

# Port 3000 held by another program, then freed: the host names the holder and
# prints no URL, then the plug-in takes the port by itself and a phone plays.
# At a refused rate it names the rate and the rates taken.
add_test(NAME reliability.port_held_says_why
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/reliability/test_service_reason.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE} port-held)
set_tests_properties(reliability.port_held_says_why PROPERTIES ${PORT_LOCK} LABELS "reliability" TIMEOUT 90)
add_test(NAME reliability.refused_rate_says_why
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/reliability/test_service_reason.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE} rate)
set_tests_properties(reliability.refused_rate_says_why PROPERTIES ${PORT_LOCK} LABELS "reliability" TIMEOUT 90)
