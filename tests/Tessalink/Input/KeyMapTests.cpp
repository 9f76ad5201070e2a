#include <linux/input-event-codes.h>

#include <bit>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Tessalink/Input/KeyMap.hpp"

using namespace Tessalink;

namespace {

constexpr std::uint32_t kMaxUsage = 0xFFFF;

std::vector<std::uint16_t> knownUsages() {
    std::vector<std::uint16_t> usages;
    for (std::uint32_t u = 0; u <= kMaxUsage; ++u) {
        if (KeyMap::entry(static_cast<std::uint16_t>(u))) {
            usages.push_back(static_cast<std::uint16_t>(u));
        }
    }
    return usages;
}

/// Every `#define KEY_...` of the kernel's event-code header, aliases resolved.
std::map<std::string, int> parseKeyCodes(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::regex define(R"(#define\s+(KEY_\w+)\s+(0x[0-9a-fA-F]+|\d+|KEY_\w+))");
    std::map<std::string, int> codes;
    std::map<std::string, std::string> aliases;
    const std::string s = text.str();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), define); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const std::string value = (*it)[2];
        if (value.starts_with("KEY_")) {
            aliases[name] = value;
        } else {
            codes[name] = std::stoi(value, nullptr, 0);
        }
    }
    for (const auto& [name, target] : aliases) {
        if (codes.contains(target)) {
            codes[name] = codes[target];
        }
    }
    return codes;
}

const std::map<std::string, int>& headerCodes() {
    static const auto codes = parseKeyCodes("/usr/include/linux/input-event-codes.h");
    return codes;
}

}  // namespace

TEST(KeyMap, KnowsExactly123UsagesAndEveryOneHasAnEvdevCode) {
    const auto usages = knownUsages();
    EXPECT_EQ(usages.size(), 123U);
    EXPECT_EQ(usages.size(), KeyMap::entryCount);
    for (std::uint32_t u = 0; u <= kMaxUsage; ++u) {
        const auto usage = static_cast<std::uint16_t>(u);
        EXPECT_EQ(KeyMap::entry(usage).has_value(), KeyMap::evdevCode(usage).has_value()) << "usage " << u;
    }
}

TEST(KeyMap, EntriesMatchTheMacVirtualKeyCodes) {
    // Mac codes from the Carbon kVK_* constants, usages from the HID keyboard page.
    struct Case {
        std::uint16_t usage;
        std::uint16_t keyCode;
        std::uint32_t modifier;  // 0: not a modifier key
        bool fn;
        bool pad;
        const char* what;
    };
    const Case cases[] = {
        {4, 0, 0, false, false, "kVK_ANSI_A"},
        {22, 1, 0, false, false, "kVK_ANSI_S"},
        {7, 2, 0, false, false, "kVK_ANSI_D"},
        {29, 6, 0, false, false, "kVK_ANSI_Z"},
        {16, 46, 0, false, false, "kVK_ANSI_M"},
        {17, 45, 0, false, false, "kVK_ANSI_N"},
        {30, 18, 0, false, false, "kVK_ANSI_1"},
        {34, 23, 0, false, false, "kVK_ANSI_5"},
        {35, 22, 0, false, false, "kVK_ANSI_6"},
        {39, 29, 0, false, false, "kVK_ANSI_0"},
        {40, 36, 0, false, false, "kVK_Return"},
        {41, 53, 0, false, false, "kVK_Escape"},
        {42, 51, 0, false, false, "kVK_Delete"},
        {43, 48, 0, false, false, "kVK_Tab"},
        {44, 49, 0, false, false, "kVK_Space"},
        {49, 42, 0, false, false, "kVK_ANSI_Backslash"},
        {50, 42, 0, false, false, "non-US hash on the backslash code"},
        {53, 50, 0, false, false, "kVK_ANSI_Grave"},
        {57, 57, 0, false, false, "kVK_CapsLock"},
        {58, 122, 0, true, false, "kVK_F1"},
        {61, 118, 0, true, false, "kVK_F4"},
        {69, 111, 0, true, false, "kVK_F12"},
        {70, 105, 0, true, false, "Print Screen on kVK_F13"},
        {76, 117, 0, true, false, "kVK_ForwardDelete"},
        {79, 124, 0, true, true, "kVK_RightArrow"},
        {80, 123, 0, true, true, "kVK_LeftArrow"},
        {82, 126, 0, true, true, "kVK_UpArrow"},
        {83, 71, 0, false, true, "kVK_ANSI_KeypadClear"},
        {88, 76, 0, false, true, "kVK_ANSI_KeypadEnter"},
        {89, 83, 0, false, true, "kVK_ANSI_Keypad1"},
        {96, 91, 0, false, true, "kVK_ANSI_Keypad8"},
        {98, 82, 0, false, true, "kVK_ANSI_Keypad0"},
        {99, 65, 0, false, true, "kVK_ANSI_KeypadDecimal"},
        {100, 10, 0, false, false, "kVK_ISO_Section"},
        {103, 81, 0, false, true, "kVK_ANSI_KeypadEquals"},
        {107, 106, 0, true, false, "kVK_F16"},
        {108, 64, 0, true, false, "kVK_F17"},
        {111, 90, 0, true, false, "kVK_F20"},
        {117, 114, 0, true, false, "kVK_Help"},
        {127, 74, 0, false, false, "kVK_Mute"},
        {128, 72, 0, false, false, "kVK_VolumeUp"},
        {133, 95, 0, false, true, "kVK_JIS_KeypadComma"},
        {135, 94, 0, false, false, "kVK_JIS_Underscore"},
        {137, 93, 0, false, false, "kVK_JIS_Yen"},
        {144, 104, 0, false, false, "kVK_JIS_Kana"},
        {145, 102, 0, false, false, "kVK_JIS_Eisu"},
        {224, 59, 2, false, false, "kVK_Control"},
        {225, 56, 1, false, false, "kVK_Shift"},
        {226, 58, 4, false, false, "kVK_Option"},
        {227, 55, 8, false, false, "kVK_Command"},
        {228, 62, 2, false, false, "kVK_RightControl"},
        {229, 60, 1, false, false, "kVK_RightShift"},
        {230, 61, 4, false, false, "kVK_RightOption"},
        {231, 54, 8, false, false, "kVK_RightCommand"},
    };
    for (const Case& c : cases) {
        KeyMap::Entry expected{.keyCode = c.keyCode,
                               .modifier = std::nullopt,
                               .impliesFunction = c.fn,
                               .impliesNumericPad = c.pad};
        if (c.modifier != 0) {
            expected.modifier = KeyModifiers(c.modifier);
        }
        EXPECT_EQ(KeyMap::entry(c.usage), expected) << c.what << " (usage " << c.usage << ")";
    }
}

TEST(KeyMap, UsagesOutsideTheTableHaveNoEntry) {
    for (std::uint16_t usage : {0, 1, 3, 101, 102, 112, 116, 118, 126, 130, 132, 134, 136, 138, 143, 146, 223, 232,
                                0x100, 0xFFFF}) {
        EXPECT_FALSE(KeyMap::entry(usage).has_value()) << usage;
        EXPECT_FALSE(KeyMap::evdevCode(usage).has_value()) << usage;
    }
}

TEST(KeyMap, OnlyTheEightModifierKeysCarryAModifierAndTheyCarryNoFlags) {
    for (std::uint16_t usage : knownUsages()) {
        const auto e = *KeyMap::entry(usage);
        const bool isModifierKey = usage >= 224 && usage <= 231;
        EXPECT_EQ(e.modifier.has_value(), isModifierKey) << usage;
        if (isModifierKey) {
            EXPECT_FALSE(e.impliesFunction || e.impliesNumericPad) << usage;
            EXPECT_EQ(std::popcount(e.modifier->rawValue), 1) << usage;
        }
    }
}

TEST(KeyMap, MacKeyCodesAreSharedOnlyWhereTheMacItselfSharesThem) {
    // Distinct keys that the Mac posts with one code: a copy slip elsewhere in the table would
    // make two keys indistinguishable on the host.
    const std::set<std::set<std::uint16_t>> expectedShares = {
        {49, 50}, {70, 104}, {71, 105}, {72, 106}, {73, 117}};
    std::map<std::uint16_t, std::set<std::uint16_t>> byCode;
    for (std::uint16_t usage : knownUsages()) {
        byCode[KeyMap::entry(usage)->keyCode].insert(usage);
    }
    std::set<std::set<std::uint16_t>> shares;
    for (const auto& [code, usages] : byCode) {
        if (usages.size() > 1) {
            shares.insert(usages);
        }
    }
    EXPECT_EQ(shares, expectedShares);
}

TEST(KeyMapEvdev, HeaderParserAgreesWithTheCompiledConstants) {
    const auto& codes = headerCodes();
    ASSERT_GT(codes.size(), 300U);
    EXPECT_EQ(codes.at("KEY_A"), KEY_A);
    EXPECT_EQ(codes.at("KEY_ENTER"), KEY_ENTER);
    EXPECT_EQ(codes.at("KEY_F13"), KEY_F13);
    EXPECT_EQ(codes.at("KEY_HANGUEL"), KEY_HANGEUL);  // an alias
    EXPECT_EQ(codes.at("KEY_CLEAR"), KEY_CLEAR);      // a hexadecimal value
}

TEST(KeyMapEvdev, EveryCodeIsAKernelKeyThatXCanAddress) {
    std::set<int> defined;
    for (const auto& [name, code] : headerCodes()) {
        defined.insert(code);
    }
    for (std::uint16_t usage : knownUsages()) {
        const int code = *KeyMap::evdevCode(usage);
        EXPECT_TRUE(defined.contains(code)) << "usage " << usage << " -> " << code;
        EXPECT_GT(code, 0) << "usage " << usage << " maps to KEY_RESERVED";
        // X keycodes are evdev + 8 and stop at 255.
        EXPECT_LE(code + 8, 255) << "usage " << usage;
    }
}

TEST(KeyMapEvdev, DistinctKeysGetDistinctCodes) {
    // Posting by usage keeps keys apart that share a Mac code (Print Screen and F13, Insert
    // and Help); only backslash and non-US hash are one key to the kernel as well.
    std::map<std::uint16_t, std::set<std::uint16_t>> byCode;
    for (std::uint16_t usage : knownUsages()) {
        byCode[*KeyMap::evdevCode(usage)].insert(usage);
    }
    for (const auto& [code, usages] : byCode) {
        if (usages.size() > 1) {
            EXPECT_EQ(usages, (std::set<std::uint16_t>{49, 50})) << "code " << code;
        }
    }
    EXPECT_EQ(byCode.size(), 122U);
}

TEST(KeyMapEvdev, SampleUsagesReachTheKernelKeyOfTheSameName) {
    // Usage names from the HID keyboard page next to the kernel's name for that key.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {4, "KEY_A"},           {29, "KEY_Z"},          {30, "KEY_1"},          {39, "KEY_0"},
        {40, "KEY_ENTER"},      {42, "KEY_BACKSPACE"},  {44, "KEY_SPACE"},      {50, "KEY_BACKSLASH"},
        {53, "KEY_GRAVE"},      {57, "KEY_CAPSLOCK"},   {58, "KEY_F1"},         {68, "KEY_F11"},
        {70, "KEY_SYSRQ"},      {73, "KEY_INSERT"},     {76, "KEY_DELETE"},     {79, "KEY_RIGHT"},
        {82, "KEY_UP"},         {83, "KEY_NUMLOCK"},    {88, "KEY_KPENTER"},    {89, "KEY_KP1"},
        {95, "KEY_KP7"},        {98, "KEY_KP0"},        {100, "KEY_102ND"},     {103, "KEY_KPEQUAL"},
        {104, "KEY_F13"},       {111, "KEY_F20"},       {117, "KEY_HELP"},      {127, "KEY_MUTE"},
        {129, "KEY_VOLUMEDOWN"}, {133, "KEY_KPCOMMA"},  {135, "KEY_RO"},        {137, "KEY_YEN"},
        {144, "KEY_HANGEUL"},   {145, "KEY_HANJA"},     {224, "KEY_LEFTCTRL"},  {226, "KEY_LEFTALT"},
        {227, "KEY_LEFTMETA"},  {229, "KEY_RIGHTSHIFT"}, {230, "KEY_RIGHTALT"}, {231, "KEY_RIGHTMETA"},
    };
    for (const auto& [usage, name] : cases) {
        EXPECT_EQ(KeyMap::evdevCode(usage), headerCodes().at(name)) << "usage " << usage << " " << name;
    }
}

TEST(KeyMapCharacters, UsLayoutPairsShareAKeyWithShiftOnTheSecond) {
    // The US layout's unshifted and shifted characters, key by key.
    const std::string pairs = "1!2@3#4$5%6^7&8*9(0)-_=+[{]}\\|;:'\"`~,<.>/?";
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const auto plain = KeyMap::usage(pairs.substr(i, 1));
        const auto shifted = KeyMap::usage(pairs.substr(i + 1, 1));
        ASSERT_TRUE(plain && shifted) << pairs.substr(i, 2);
        EXPECT_EQ(plain->usage, shifted->usage) << pairs.substr(i, 2);
        EXPECT_FALSE(plain->shift) << pairs.substr(i, 1);
        EXPECT_TRUE(shifted->shift) << pairs.substr(i + 1, 1);
    }
}

TEST(KeyMapCharacters, TypedCharactersTable) {
    const std::pair<std::string, std::optional<KeyMap::TypedKey>> cases[] = {
        {"a", KeyMap::TypedKey{4, false}},
        {"A", KeyMap::TypedKey{4, true}},
        {"z", KeyMap::TypedKey{29, false}},
        {"Z", KeyMap::TypedKey{29, true}},
        {"!", KeyMap::TypedKey{30, true}},
        {"1", KeyMap::TypedKey{30, false}},
        {"9", KeyMap::TypedKey{38, false}},
        {"0", KeyMap::TypedKey{39, false}},
        {" ", KeyMap::TypedKey{44, false}},
        {"@", KeyMap::TypedKey{31, true}},
        {"?", KeyMap::TypedKey{56, true}},
        {"\n", std::nullopt},
        {"\t", std::nullopt},
        {"\x7f", std::nullopt},
        {"\u00e9", std::nullopt},        // é as one scalar
        {"e\u0301", std::nullopt},       // e and a combining accent: one character, two scalars
        {"\U0001F600", std::nullopt},    // an emoji
        {"", std::nullopt},
        {"ab", std::nullopt},
        {"\xff", std::nullopt},          // not UTF-8
        {std::string("\0", 1), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(KeyMap::usage(text), expected) << "text of " << text.size() << " bytes: " << text;
    }
}

TEST(KeyMapCharacters, EveryPrintableAsciiCharacterRoundTripsToItsKeyLabel) {
    // The label of the key a character types is that key's unshifted legend.
    const std::string shiftedOf = "!@#$%^&*()_+{}|:\"~<>?";
    const std::string plainOf = "1234567890-=[]\\;'`,./";
    for (char c = 0x20; c < 0x7F; ++c) {
        const auto typed = KeyMap::usage(std::string(1, c));
        ASSERT_TRUE(typed.has_value()) << c;
        const auto e = KeyMap::entry(typed->usage);
        ASSERT_TRUE(e.has_value()) << c;
        EXPECT_FALSE(e->modifier.has_value()) << c;

        std::string legend(1, c);
        if (c >= 'a' && c <= 'z') {
            legend = std::string(1, static_cast<char>(c - 'a' + 'A'));
        } else if (const auto at = shiftedOf.find(c); at != std::string::npos) {
            legend = std::string(1, plainOf[at]);
        } else if (c == ' ') {
            legend = "Space";
        }
        EXPECT_EQ(KeyMap::label(typed->usage), legend) << c;
        const bool shouldShift = (c >= 'A' && c <= 'Z') || shiftedOf.find(c) != std::string::npos;
        EXPECT_EQ(typed->shift, shouldShift) << c;
    }
}

TEST(KeyMapLabels, LabelsTable) {
    const std::pair<std::uint16_t, std::string> cases[] = {
        {4, "A"},           {29, "Z"},          {30, "1"},       {38, "9"},       {39, "0"},
        {40, "Return"},     {41, "Esc"},        {42, "Delete"},  {43, "Tab"},     {44, "Space"},
        {45, "-"},          {49, "\\"},         {52, "'"},       {53, "`"},       {56, "/"},
        {58, "F1"},         {69, "F12"},        {104, "F13"},    {111, "F20"},    {74, "Home"},
        {75, "Page Up"},    {76, "\u2326"},     {77, "End"},     {78, "Page Down"},
        {79, "\u2192"},     {80, "\u2190"},     {81, "\u2193"},  {82, "\u2191"},
        {50, "Key 50"},     {57, "Key 57"},     {70, "Key 70"},  {73, "Key 73"},  {88, "Key 88"},
        {112, "Key 112"},   {227, "Key 227"},   {0, "Key 0"},    {65535, "Key 65535"},
    };
    for (const auto& [usage, text] : cases) {
        EXPECT_EQ(KeyMap::label(usage), text) << usage;
    }
}
