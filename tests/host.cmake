# The built bundle: loaded through JUCE's VST3 hosting as a DAW loads it, and
# run in the headless host with real listeners.
add_executable(vorna_host_tests host/PluginHostingTests.cpp)
target_link_libraries(vorna_host_tests PRIVATE vorna_hostlib GTest::gtest GTest::gtest_main)
target_compile_definitions(vorna_host_tests PRIVATE VORNA_BUNDLE_PATH="${VORNA_BUNDLE}")
add_dependencies(vorna_host_tests VORNA_VST3)
gtest_discover_tests(vorna_host_tests TEST_PREFIX "host." PROPERTIES ${PORT_LOCK} LABELS "host" TIMEOUT ${GTEST_TIMEOUT})

add_test(NAME host.headless_host
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_headless_host.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(host.headless_host PROPERTIES ${PORT_LOCK} LABELS "host" TIMEOUT 60)

# The mute follows a /stream listener, and refused rates never open the port.
add_test(NAME mp3_http.mute_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_mute_e2e.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(mp3_http.mute_e2e PROPERTIES ${PORT_LOCK} LABELS "mp3_http" TIMEOUT 120)

# /stream.flac decoded by the flac command is the host's audio bit for bit, at
# 44.1 and 48 kHz, mono and stereo.
add_test(NAME lossless.bit_exact
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_flac_bitexact.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(lossless.bit_exact PROPERTIES ${PORT_LOCK} LABELS "lossless" TIMEOUT 180)

# The headless host prints the page's address and a QR code of it.
add_test(NAME listen.host_prints_code
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_host_code.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(listen.host_prints_code PROPERTIES ${PORT_LOCK} LABELS "listen" TIMEOUT 60)

# On a machine with a VPN, containers and three LANs it prints the three, each
# with its code, the default route's first; in a namespace of the test's own.
add_test(NAME listen.host_prints_every_lan
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_host_addresses.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(listen.host_prints_every_lan PROPERTIES ${PORT_LOCK} LABELS "listen" TIMEOUT 60)

# A note is on disk before its reply: the host killed (SIGKILL) right after a
# note, and right after printing one, leaves both in the day's files.
add_test(NAME host.notes_survive_kill
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_notes_crash.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(host.notes_survive_kill PROPERTIES ${PORT_LOCK} LABELS "host" TIMEOUT 60)
