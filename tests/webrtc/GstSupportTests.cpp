// The one walk through a pipeline's elements, on a real GStreamer pipeline:
// the peer finds its DTLS encoders, its SRTP encoder and its ICE source deep
// inside webrtcbin's bins, and a walk that stopped at the first level, or went
// on after it was told to stop, would miss or repeat them.

#include "webrtc/GstSupport.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{
/** pipeline { top, outer { middle, inner { deep } } } */
struct NestedPipeline
{
    NestedPipeline()
    {
        pipeline = gst_pipeline_new ("pipeline");
        gst_object_ref_sink (pipeline);
        auto* outer = gst_bin_new ("outer");
        auto* inner = gst_bin_new ("inner");
        gst_bin_add_many (GST_BIN (inner), gst_element_factory_make ("identity", "deep"), nullptr);
        gst_bin_add_many (GST_BIN (outer), gst_element_factory_make ("queue", "middle"), inner, nullptr);
        gst_bin_add_many (GST_BIN (pipeline), gst_element_factory_make ("identity", "top"), outer, nullptr);
    }

    ~NestedPipeline() { gst_object_unref (pipeline); }

    GstElement* pipeline = nullptr;
};

std::vector<std::string> namesVisited (GstElement* root, int stopAfter = 1000)
{
    std::vector<std::string> names;

    GstSupport::forEachInside (root, [&] (GstElement* element)
    {
        names.push_back (GST_OBJECT_NAME (element));
        return (int) names.size() < stopAfter;
    });

    return names;
}

class GstSupportTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (GstSupport::initialise()); }
};
} // namespace

TEST_F (GstSupportTest, TheWalkReachesEveryElementOfBinsInsideBinsOnceAndNotTheRoot)
{
    NestedPipeline p;
    const auto names = namesVisited (p.pipeline);
    const std::multiset<std::string> visited (names.begin(), names.end());

    EXPECT_EQ (visited, (std::multiset<std::string> { "top", "outer", "middle", "inner", "deep" }));
}

TEST_F (GstSupportTest, TheWalkStopsWhenTheVisitSaysSo)
{
    NestedPipeline p;

    EXPECT_EQ (namesVisited (p.pipeline, 1).size(), 1u);
    EXPECT_EQ (namesVisited (p.pipeline, 3).size(), 3u);
}

TEST_F (GstSupportTest, AnElementThatIsNoBinHasNothingInside)
{
    const GstSupport::Owned<GstElement> identity { GST_ELEMENT (gst_object_ref_sink (gst_element_factory_make ("identity", nullptr))) };

    EXPECT_TRUE (namesVisited (identity.get()).empty());
    EXPECT_TRUE (namesVisited (nullptr).empty());
}

TEST_F (GstSupportTest, AnElementIsKnownByItsFactory)
{
    NestedPipeline p;
    std::set<std::string> identities;

    GstSupport::forEachInside (p.pipeline, [&] (GstElement* element)
    {
        if (GstSupport::isMadeBy (element, "identity"))
            identities.insert (GST_OBJECT_NAME (element));

        return true;
    });

    EXPECT_EQ (identities, (std::set<std::string> { "top", "deep" }));
    EXPECT_FALSE (GstSupport::isMadeBy (nullptr, "identity"));
}

TEST_F (GstSupportTest, AnOwnedReferenceIsGivenBackAsItsOwnerGoes)
{
    NestedPipeline p;
    auto* deep = gst_bin_get_by_name (GST_BIN (p.pipeline), "deep"); // the test's own reference
    const auto before = GST_OBJECT_REFCOUNT_VALUE (deep);

    {
        const GstSupport::Owned<GstElement> owned { GST_ELEMENT (gst_object_ref (deep)) };
        EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (deep), before + 1);
    }

    EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (deep), before);
    gst_object_unref (deep);
}
