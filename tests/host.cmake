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

# What the host tells the one who runs it, and the files it plays: every format
# JUCE reads, a relative --file from the caller's directory (through
# scripts/run), the formats named for a file it cannot read, a status line
# only on a change unless --status-every, and private mode said first with the
# key in every URL it prints.
foreach(case_and_name IN ITEMS "formats;file_formats" "relative;file_relative_path" "unreadable;file_unreadable"
                               "status;status_on_change" "private;private_hints")
    list(GET case_and_name 0 hints_case)
    list(GET case_and_name 1 hints_name)
    add_test(NAME host.${hints_name}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_host_hints.py ${hints_case}
                $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
    set_tests_properties(host.${hints_name} PROPERTIES ${PORT_LOCK} LABELS "host" TIMEOUT 90)
endforeach()

# A note is on disk before its reply: the host killed (SIGKILL) right after a
# note, and right after printing one, leaves both in the day's files.
add_test(NAME host.notes_survive_kill
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_notes_crash.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(host.notes_survive_kill PROPERTIES ${PORT_LOCK} LABELS "host" TIMEOUT 60)

# The host's line for a note keeps a hostile name and text each in one quoted
# field: quotes, backslashes, escapes' look-alikes, line separators.
add_test(NAME host.notes_hostile_names
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_notes_names.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(host.notes_hostile_names PROPERTIES ${PORT_LOCK} LABELS "host" TIMEOUT 60)

# vorna-host --clicks, which the latency-at-the-ear benchmark times from: a
# click every 94 blocks in the lossless lane, each announced on CLOCK_MONOTONIC.
add_test(NAME host.clicks
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/host/test_host_clicks.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(host.clicks PROPERTIES ${PORT_LOCK} LABELS "host" TIMEOUT 60)
