// Loads the built VST3 bundle through JUCE's VST3 hosting, the way a DAW does.

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace
{
struct Hosted : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;

    void SetUp() override
    {
        format.findAllTypesForFile (found, VORNA_BUNDLE_PATH);
        ASSERT_EQ (found.size(), 1) << VORNA_BUNDLE_PATH;
    }

    std::unique_ptr<juce::AudioPluginInstance> create (double rate = 96000.0, int block = 256)
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (*found[0], rate, block, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }
};

juce::AudioProcessor::BusesLayout layoutOf (juce::AudioChannelSet in, juce::AudioChannelSet out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}
} // namespace

TEST_F (Hosted, AnnouncesVornaByOvmAsAnFxWithStereoBuses)
{
    const auto& d = *found[0];
    EXPECT_EQ (d.name, "VORNA");
    EXPECT_EQ (d.descriptiveName, "VORNA");
    EXPECT_EQ (d.manufacturerName, "OVM");
    EXPECT_EQ (d.version, "0.1.0");
    EXPECT_EQ (d.category, "Fx");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);

    auto plugin = create();
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getName(), "VORNA");
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_TRUE (plugin->hasEditor());
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
    EXPECT_EQ (plugin->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (plugin->getMainBusNumOutputChannels(), 2);

    // No parameters of its own; the VST3 wrapper may add its bypass.
    for (auto* p : plugin->getParameters())
        EXPECT_TRUE (p->getName (64).containsIgnoreCase ("bypass")) << p->getName (64);
}

TEST_F (Hosted, AcceptsOnlyMonoToMonoAndStereoToStereo)
{
    using Set = juce::AudioChannelSet;
    const struct { Set in, out; bool accepted; } cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::createLCR(), Set::createLCR(), false },
    };

    for (const auto& c : cases)
    {
        auto plugin = create(); // asked before any prepare, as JUCE's host stops asking once active
        ASSERT_NE (plugin, nullptr);
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layoutOf (c.in, c.out)), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F (Hosted, PassesAudioThroughSampleExactWithoutListeners)
{
    for (const auto& set : { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono() })
    {
        auto plugin = create (48000.0, 256);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (plugin->setBusesLayout (layoutOf (set, set)));
        plugin->prepareToPlay (48000.0, 256);

        const int channels = set.size();
        juce::Random random (42);
        juce::MidiBuffer midi;

        for (int b = 0; b < 50; ++b)
        {
            juce::AudioBuffer<float> block (channels, 256);

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < 256; ++i)
                    block.setSample (ch, i, random.nextFloat() * 2.2f - 1.1f);

            juce::AudioBuffer<float> original (block);
            plugin->processBlock (block, midi);

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < 256; ++i)
                    ASSERT_EQ (block.getSample (ch, i), original.getSample (ch, i)) << set.getDescription();
        }

        plugin->releaseResources();
    }
}
