# Real browsers (Chromium, Firefox, WebKitGTK) playing what a phone plays: the
# player page served by the built bundle in the headless host, its lossless
# switch, the MP3 stream itself, and WHEP players from the npm registry.

# Real browsers on the page served by the built bundle in the headless host.
# timeout: offers answered but UDP dropped by nftables in the test's own
# namespace, so the page falls back on its wait and comes back by itself.
# private*: private mode, the page opened from the code's URL (and without it);
# private_off: the page plays again without its key once the mode is off.
foreach(case IN ITEMS chromium.play firefox.play chromium.fallback firefox.fallback chromium.timeout
                      chromium.private chromium.private_fallback chromium.private_no_key chromium.private_off)
    string(REPLACE "." ";" parts ${case})
    list(GET parts 0 browser)
    list(GET parts 1 scenario)
    add_test(NAME listen.${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/browser_listen.py
                --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE}
                --browser ${browser} --scenario ${scenario})
    set_tests_properties(listen.${case} PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 240)
endforeach()

# The page in Chromium over a network that drops 3 % of UDP packets (nftables,
# both ways): red is negotiated and received, its blocks rebuild dropped
# packets, NACKs are still answered, and it conceals far less than the same
# page whose offer was stripped of red and NACK.
add_test(NAME listen.chromium.loss
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/lossy_listen.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(listen.chromium.loss PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 240)

# The page in Firefox, which asks for no packet again, over a network that
# drops 3 % of UDP packets both ways: each packet's second copy a few packets
# later brings back what the network dropped.
add_test(NAME listen.firefox.copies
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/firefox_copies.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(listen.firefox.copies PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 120)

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

# Chromium plays /stream of the built bundle, and its currentTime advances.
add_test(NAME mp3_http.browser_audio
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/test_browser_audio.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(mp3_http.browser_audio PROPERTIES ${PORT_LOCK} LABELS "mp3_http;browser;external" TIMEOUT 90)

# Real browsers on the /listen page's LOSSLESS switch, and WebKitGTK on the stream.
foreach(browser IN ITEMS chromium firefox)
    add_test(NAME lossless.${browser}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/browser_lossless.py
                --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE} --browser ${browser})
    set_tests_properties(lossless.${browser} PROPERTIES ${PORT_LOCK} LABELS "lossless;browser;external" TIMEOUT 180)
endforeach()

add_test(NAME lossless.webkit
    COMMAND xvfb-run -a -s "-screen 0 640x480x24"
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/webkit_flac.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(lossless.webkit PROPERTIES ${PORT_LOCK} LABELS "lossless;browser;external" TIMEOUT 120)

# WHEP players from the npm registry (installed by scripts/setup into
# tests/listen/node_modules) play the built bundle in headless Chromium; their
# hang-ups must bring the host's output back at once.
add_test(NAME whep.players
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/whep_player_check.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(whep.players PROPERTIES ${PORT_LOCK} LABELS "whep;browser;external" TIMEOUT 180)

# A note from the page in Chromium while the host plays: stamped with the
# position the page was playing, printed by the host, in the day's files.
add_test(NAME listen.chromium.note
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/notes_page.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(listen.chromium.note PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 120)

# The note against what was really heard: the host plays a file whose pitch
# steps once a second, what the page's element plays out is analysed, and the
# note's stamp names the moment heard at the tap within 0.25 s; on each lane
# (mp3: GStreamer without its WebRTC elements, so the page plays /stream).
foreach(lane IN ITEMS webrtc mp3)
    add_test(NAME listen.chromium.note_heard.${lane}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/note_heard.py
                --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE} --lane ${lane})
    set_tests_properties(listen.chromium.note_heard.${lane} PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 90)
endforeach()

# The same against what was heard in WebKitGTK under Xvfb, NOTE clicked for
# real, on whichever lane this WebKit plays.
add_test(NAME listen.webkit.note_heard
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/webkit_note_heard.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(listen.webkit.note_heard PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 90)

# Notes in private mode: the page opened from the code's URL sends one that
# lands; without the key, or after a new key was made between NOTE and SEND,
# it is refused, the page says why, and nothing is printed or written.
foreach(case IN ITEMS key no_key key_changed)
    add_test(NAME listen.chromium.note_private.${case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/note_private.py
                --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE} --case ${case})
    set_tests_properties(listen.chromium.note_private.${case} PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 90)
endforeach()

# The same note from the page in WebKitGTK, with real clicks and key presses.
add_test(NAME listen.webkit.note
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/webkit_note.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(listen.webkit.note PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 120)

# A page of a public site (a name in the run's own /etc/hosts, told to Chromium
# as public; Chromium's own local-network checks off) and a page under a public
# name that resolves to the plug-in (DNS rebinding) read no audio byte, have no
# offer answered and mute nothing; the same page from a LAN origin plays.
add_test(NAME listen.chromium.cross_site
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/cross_site.py
            --host $<TARGET_FILE:vorna-host> --plugin ${VORNA_BUNDLE})
set_tests_properties(listen.chromium.cross_site PROPERTIES ${PORT_LOCK} LABELS "listen;browser;external" TIMEOUT 240)

# The Wi-Fi-like link of the listen benchmarks (tests/support/lossy_link.py),
# with plain UDP from the phone's own namespace: the wire's jitter keeps the
# order, a held stall delivers everything once it ends, a dropped one loses
# what came meanwhile and nothing else.
add_test(NAME listen.wifi_link
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/listen/wifi_link.py)
set_tests_properties(listen.wifi_link PROPERTIES ${PORT_LOCK} LABELS "listen" TIMEOUT 60)
