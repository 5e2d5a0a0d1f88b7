# Limits: the service's share of the host's descriptors and threads, caps on
# listeners and peers, and per-address fairness, from the rule to real floods.

vorna_gtest(vorna_limits_tests PREFIX "limits." LABELS limits SOURCES limits/LimitsTests.cpp limits/FloodGateTests.cpp)

# The built bundle in the headless host: its descriptor limit lowered while it
# runs and a flood of listeners and offers; then one address flooding while a
# phone at another plays.
add_test(NAME limits.descriptors
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/limits/test_descriptors.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(limits.descriptors PROPERTIES ${PORT_LOCK} LABELS "limits" TIMEOUT 120)

add_test(NAME limits.fairness
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/limits/test_fairness.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(limits.fairness PROPERTIES ${PORT_LOCK} LABELS "limits" TIMEOUT 120)

# The budget's check and count as one step: simultaneous offers under a low
# descriptor limit get exactly as many answers as fit.
add_test(NAME limits.reservation
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/limits/test_reservation.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(limits.reservation PROPERTIES ${PORT_LOCK} LABELS "limits" TIMEOUT 120)

# Create-and-hang-up from four addresses: threads bounded, a fifth address's
# phone still answered and playing.
add_test(NAME limits.churn
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/limits/test_churn.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(limits.churn PROPERTIES ${PORT_LOCK} LABELS "limits" TIMEOUT 180)

# Each remote address's share of the listeners and peers; a second address
# still gets in.
add_test(NAME limits.shares
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/limits/test_shares.py
            $<TARGET_FILE:vorna-host> ${VORNA_BUNDLE})
set_tests_properties(limits.shares PROPERTIES ${PORT_LOCK} LABELS "limits" TIMEOUT 240)
