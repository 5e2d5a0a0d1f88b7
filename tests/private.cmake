# Private listening: the key on every guarded route, bad keys, the settings
# file, a new key dropping whoever was listening, and nothing checked before a
# switch outliving it under a flood from four addresses.

vorna_gtest(vorna_private_tests PREFIX "private." LABELS private SOURCES
    private/PrivateRouteTests.cpp
    private/PrivateSettingsTests.cpp
    private/RevocationRaceTests.cpp)

# The built bundle in the headless host, with a scratch XDG_CONFIG_HOME: the
# key made and kept, refusals that never mute, a new key dropping a listener.
add_test(NAME private.host
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/private/test_private_host.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(private.host PROPERTIES ${PORT_LOCK} LABELS "private" TIMEOUT 90)

# A WHEP player from npm with the key as its bearer token, and without it.
add_test(NAME private.whep_player
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/private/whep_private_check.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(private.whep_player PROPERTIES ${PORT_LOCK} LABELS "private;browser;external" TIMEOUT 180)
