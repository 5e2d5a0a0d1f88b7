# The LAN address rule, against the interfaces a real machine can have.
vorna_gtest(vorna_net_tests PREFIX "listen." LABELS listen NO_DISPLAY SOURCES net/LanAddressTests.cpp net/PortHolderTests.cpp)
