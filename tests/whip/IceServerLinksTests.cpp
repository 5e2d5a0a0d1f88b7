// The Link headers of a WHIP 201: which ICE servers they name, as a table of
// header values and what must come of them, and a seeded fuzz of mangled ones.

#include "whip/IceServerLinks.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
std::string show (const std::vector<IceServerEntry>& servers)
{
    std::string out;

    for (const auto& s : servers)
        out += "[" + s.url + " " + s.username + " " + s.credential + "]";

    return out;
}
} // namespace

TEST (IceServerLinks, ReadsTheServersOfEveryWellFormedLink)
{
    const struct
    {
        std::vector<std::string> values;
        std::string expected;
    } cases[] = {
        { { "<stun:stun.example.net>; rel=\"ice-server\"" }, "[stun:stun.example.net  ]" },
        // a TURN server with its credentials; any case and spacing in the parameters
        { { "<turn:turn.example.net?transport=udp>; rel=\"ice-server\"; username=\"user\"; credential=\"myPassword\"; credential-type=\"password\"" },
          "[turn:turn.example.net?transport=udp user myPassword]" },
        { { "<turns:t.example.net:443?transport=tcp>;REL=ice-server;Username=u;CREDENTIAL=\"p;,\\\"q\"" },
          "[turns:t.example.net:443?transport=tcp u p;,\"q]" },
        { { "<STUN:Stun.Example.net:3478>; rel=\"ICE-Server\"" }, "[stun:Stun.Example.net:3478  ]" },
        // several links in one value, and several values
        { { "<stun:a.example:3478>; rel=\"ice-server\", <turn:b.example:3478>; rel=\"ice-server\"; username=\"x\"; credential=\"y\"",
            "<stun:c.example>; rel=\"ice-server\"" },
          "[stun:a.example:3478  ][turn:b.example:3478 x y][stun:c.example  ]" },
        // rel may list several relation types; only its first occurrence counts
        { { "<stun:d.example>; rel=\"preload ice-server\"" }, "[stun:d.example  ]" },
        { { "<stun:e.example>; rel=\"next\"; rel=\"ice-server\"" }, "" },
        // links that are not ICE servers, or that no ICE agent can use
        { { "<https://example.net/other>; rel=\"ice-server\"" }, "" },
        { { "<stun:f.example>; rel=\"alternate\"" }, "" },
        { { "<turn:g.example>; rel=\"ice-server\"" }, "" },                                   // TURN without credentials
        { { "<turn:h.example>; rel=\"ice-server\"; username=\"u\"; credential=\"c\"; credential-type=\"oauth\"" }, "" },
        { { "<stun:>; rel=\"ice-server\"" }, "" },
        // a malformed link is skipped, its neighbours kept
        { { "<stun:i.example; rel=\"ice-server\", <stun:j.example>; rel=\"ice-server\"" }, "" },
        { { "stun:k.example; rel=\"ice-server\", <stun:l.example>; rel=\"ice-server\"" }, "[stun:l.example  ]" },
        { { "<stun:m.example>; rel=\"ice-server; <stun:n.example>; rel=\"ice-server\"" }, "" },
        { { "<stun:o.example>; =x, <stun:p.example>; rel=ice-server" }, "[stun:p.example  ]" },
        { { "<stun:q r.example>; rel=ice-server" }, "" },
        { { "" }, "" },
        { {}, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (show (IceServerLinks::parse (c.values)), c.expected) << (c.values.empty() ? "(none)" : c.values[0]);
}

TEST (IceServerLinks, KeepsAtMostAFewServers)
{
    std::vector<std::string> values (50, "<stun:s.example>; rel=\"ice-server\"");
    EXPECT_EQ (IceServerLinks::parse (values).size(), IceServerLinks::maxServers);
}

TEST (IceServerLinks, MangledHeadersGiveOnlyUsableServers)
{
    // Pieces of real headers, spliced, cut and repeated at random (seeded, so
    // every run is the same): whatever comes out must be a server an ICE
    // agent can use, and nothing may read past the text (the sanitizer
    // build's part).
    const std::vector<std::string> pieces = { "<", ">", ";", ",", "\"", "\\", "=", " ", "rel", "ice-server",
                                              "stun:", "turn:", "turns:", "x.example", "username", "credential",
                                              "credential-type", "password", "?transport=udp", "\t", "\x01", "\xff" };
    std::mt19937 random (36);

    for (int round = 0; round < 20000; ++round)
    {
        std::string value;
        const int n = (int) (random() % 24);

        for (int i = 0; i < n; ++i)
            value += pieces[random() % pieces.size()];

        for (const auto& s : IceServerLinks::parse ({ value }))
        {
            const auto scheme = s.url.substr (0, s.url.find (':'));
            ASSERT_TRUE (scheme == "stun" || scheme == "turn" || scheme == "turns") << value;
            ASSERT_GT (s.url.size(), scheme.size() + 1) << value;

            for (unsigned char c : s.url)
                ASSERT_TRUE (c > 0x20 && c < 0x7f) << value;

            if (scheme != "stun")
                ASSERT_FALSE (s.username.empty() || s.credential.empty()) << value;
        }
    }
}
