// The clients the typing tests and benchmark read text back with (tests/clients), on Xvfb: each
// reads exactly what `xdotool type` types on keys the layout has, whether it handles each key
// press at once or late. A client that lost or misread a key would make the verdict of every
// typing test about the client instead of the typing.

#include <gtest/gtest.h>

#include <set>

#include "tests/support/TextClient.hpp"
#include "tests/support/XServer.hpp"

using Tessalink::Testing::TextClient;
using Tessalink::Testing::XServer;

namespace {

using Setting = std::tuple<TextClient::Kind, int>;

class TextClientTest : public ::testing::TestWithParam<Setting> {};

TEST_P(TextClientTest, ReadsEveryKeyTypedOnTheLayoutsOwnKeys) {
    const auto& [kind, delay] = GetParam();
    auto server = XServer::start();
    ASSERT_TRUE(server) << server.error();
    const auto& display = (*server)->display();
    auto client = TextClient::start(kind, display, std::chrono::milliseconds(delay));
    ASSERT_TRUE(client) << client.error();
    // No delay between keys: a slow client falls behind and reads them from its queue.
    for (const auto& argv : {std::vector<std::string>{"xdotool", "type", "--delay", "0", "The quick (brown) fox: \"#1\""},
                             std::vector<std::string>{"xdotool", "key", "Return"},
                             std::vector<std::string>{"xdotool", "type", "--delay", "0", "jumps_over {100%} ~`|<>?"},
                             std::vector<std::string>{"xdotool", "key", "F12"}}) {
        const auto ran = Tessalink::Testing::runOnDisplay(display, argv);
        ASSERT_TRUE(ran) << ran.error();
    }
    EXPECT_EQ((*client)->nextText(), "The quick (brown) fox: \"#1\"\njumps_over {100%} ~`|<>?");
    ASSERT_FALSE((*client)->keysyms().empty());
    EXPECT_EQ((*client)->keysyms().front(), 0xFFE1U);  // Shift_L, for the T
    EXPECT_EQ((*client)->keysyms().back(), 0xFFC9U);   // F12
}

INSTANTIATE_TEST_SUITE_P(Clients, TextClientTest,
                         ::testing::Combine(::testing::Values(TextClient::Kind::xlib, TextClient::Kind::qt,
                                                              TextClient::Kind::tk),
                                            ::testing::Values(0, 15)),
                         [](const auto& info) {
                             return TextClient::name(std::get<0>(info.param)) + "_PressDelay" +
                                    std::to_string(std::get<1>(info.param)) + "ms";
                         });

TEST(LackingText, HasThreeThousandCharactersOfWhichFiveHundredDistinctOnesAreBeyondAscii) {
    const auto characters = Tessalink::Testing::codePoints(Tessalink::Testing::lackingText());
    EXPECT_EQ(characters.size(), 3000U);
    std::set<char32_t> beyondAscii;
    std::size_t lineBreaks = 0;
    for (const char32_t c : characters) {
        if (c >= 0x80) {
            beyondAscii.insert(c);
        }
        EXPECT_TRUE(c >= 0x20 || c == U'\n') << "a control character " << static_cast<unsigned>(c);
        lineBreaks += c == U'\n';
    }
    EXPECT_EQ(beyondAscii.size(), 500U);
    EXPECT_TRUE(std::any_of(beyondAscii.begin(), beyondAscii.end(), [](char32_t c) { return c > 0xFFFF; }));
    EXPECT_GT(lineBreaks, 20U);
    EXPECT_EQ(Tessalink::Testing::lackingText(), Tessalink::Testing::lackingText());
}

}  // namespace
