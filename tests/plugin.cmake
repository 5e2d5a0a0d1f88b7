# The top level of plugin/source: the processor, the streaming thread and the
# ring between them.
vorna_gtest(vorna_unit_tests PREFIX "unit." LABELS unit SOURCES
    plugin/HandoffRingTests.cpp
    plugin/ConversionTests.cpp
    plugin/PluginProcessorTests.cpp
    plugin/AudioStreamerTests.cpp
    plugin/HostBridgeTests.cpp)
