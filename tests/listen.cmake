# Listening on a phone: the player page and its routes, the LAN address rule,
# the window's listen screen read back by a real QR decoder, and real browsers
# playing the page.

add_executable(vorna_listen_tests
    listen/ListenRouteTests.cpp
    listen/LanAddressTests.cpp
    listen/ListenScreenTests.cpp)
target_link_libraries(vorna_listen_tests PRIVATE VORNA GTest::gtest GTest::gtest_main)
# An empty DISPLAY: the screen renders without an X server, as the editor tests do.
gtest_discover_tests(vorna_listen_tests
    TEST_PREFIX "listen."
    PROPERTIES ${PORT_LOCK} LABELS "listen" ENVIRONMENT "DISPLAY=" TIMEOUT ${GTEST_TIMEOUT}
    DISCOVERY_TIMEOUT 60)

# The headless host prints the page's address and a QR code of it.
add_test(NAME listen.host_prints_code
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/test_host_code.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(listen.host_prints_code PROPERTIES ${PORT_LOCK} LABELS "listen" TIMEOUT 60)

# On a machine with a VPN, containers and three LANs it prints the three, each
# with its code, the default route's first; in a namespace of the test's own.
add_test(NAME listen.host_prints_every_lan
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/test_host_addresses.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(listen.host_prints_every_lan PROPERTIES ${PORT_LOCK} LABELS "listen" TIMEOUT 60)

# Real browsers on the page served by the built bundle in the headless host.
# timeout: offers answered but UDP dropped by nftables in the test's own
# namespace, so the page falls back on its wait and comes back by itself.
# private*: private mode, the page opened from the code's URL (and without it).
foreach(case IN ITEMS chromium.play firefox.play chromium.fallback firefox.fallback chromium.timeout
                      chromium.private chromium.private_fallback chromium.private_no_key)
    string(REPLACE "." ";" parts ${case})
    list(GET parts 0 browser)
    list(GET parts 1 scenario)
    add_test(NAME listen.${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/browser_listen.py
                --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE}
                --browser ${browser} --scenario ${scenario})
    set_tests_properties(listen.${case} PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 240)
endforeach()

# The page in Chromium over a network that drops UDP packets (nftables, both
# ways): at 3 % at random and in bursts it still conceals under 0.1 % of the
# samples, by asking for the lost packets again.
add_test(NAME listen.chromium.loss
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/lossy_listen.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE} --browser chromium)
set_tests_properties(listen.chromium.loss PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 900)

# What a phone does to a playing page, done in Chromium through its DevTools
# protocol: scripts held for 5 s, the element paused from outside, a long
# outage of UDP, and leaving after the media path went.
foreach(scenario IN ITEMS freeze pause outage hangup)
    add_test(NAME listen.chromium.${scenario}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/page_resilience.py
                --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE} --scenario ${scenario})
    set_tests_properties(listen.chromium.${scenario} PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 240)
endforeach()

# The page in WebKitGTK under Xvfb, tapped with real clicks: the MP3 stream
# at once without WebRTC, in stereo, muting and unmuting the computer; a
# refused play() goes back to TAP TO LISTEN; WebRTC where this WebKit has it.
add_test(NAME listen.webkit
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/webkit_listen.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(listen.webkit PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 240)
