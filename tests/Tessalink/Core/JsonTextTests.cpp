#include <gtest/gtest.h>

#include <string>

#include "Tessalink/Core/JsonText.hpp"

using namespace Tessalink;
using Json = nlohmann::ordered_json;

// The reader without exceptions gives exactly what the library's throwing parse gives: the same
// value, or the same error text, with a number too large for a double told apart.
TEST(JsonText, ReadsAsTheThrowingParseReads) {
    const std::string deep = std::string(3000, '[') + std::string(3000, ']');
    const std::string cases[] = {
        "{}",
        "[]",
        R"({"b":1,"a":[true,false,null,-0,1.5e3,"\u00e9",{"x":{}}]})",
        R"({"k":1,"k":2,"first":0})",  // a repeated key keeps its first place, takes the last value
        "18446744073709551615",
        "-9223372036854775808",
        deep,
        "  \"text\"  ",
        "",
        "{",
        "[1,]",
        R"({"macs":[]} x)",
        "tru",
        "\"\xff\"",
        "\"unterminated",
        "1e400",
        R"({"a":[1,2,-1e999]})",
        "/* comment */ {}",
        "[1] [2]",
    };
    for (const auto& text : cases) {
        auto read = parseJsonText(text);
        try {
            const Json expected = Json::parse(text);
            ASSERT_TRUE(read.has_value()) << text << ": " << read.error().description;
            EXPECT_EQ(*read, expected) << text;
            EXPECT_EQ(read->dump(), expected.dump()) << text << ": the members keep their order";
        } catch (const Json::exception& error) {
            ASSERT_FALSE(read.has_value()) << text;
            EXPECT_EQ(read.error().description, error.what()) << text;
            EXPECT_EQ(read.error().numberOutOfRange, dynamic_cast<const Json::out_of_range*>(&error) != nullptr)
                << text;
        }
    }
    EXPECT_TRUE(parseJsonText("1e400").error().numberOutOfRange);
    EXPECT_FALSE(parseJsonText("{").error().numberOutOfRange);
}

TEST(JsonText, AMissingMemberIsDescribedAsAtDescribesIt) {
    const Json cases[] = {Json::parse(R"({"other":1})"), Json::parse("[1]"), Json("bytes"), Json(nullptr)};
    for (const auto& json : cases) {
        const auto found = jsonMember(json, "bytes");
        ASSERT_FALSE(found.has_value()) << json.dump();
        try {
            (void)json.at("bytes");
            ADD_FAILURE() << json.dump();
        } catch (const Json::exception& error) {
            EXPECT_EQ(found.error(), error.what()) << json.dump();
        }
    }
    const Json object = Json::parse(R"({"bytes":"AAE=","more":2})");
    ASSERT_TRUE(jsonMember(object, "bytes").has_value());
    EXPECT_EQ(jsonMember(object, "bytes").value(), &object.at("bytes"));
}
