#pragma once
// Names for the cases of parameterised test suites.
//
// Without a name, a case is known by its index and CTest lists it with a dump of the
// parameter's bytes, which changes from build to build. Every parameterised suite names its
// cases through these, so `ctest -R` and `--gtest_filter` can pick one by a stable name.

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace Tessalink::Testing {

/// `label` as a test name: letters and digits stay, every other run of characters becomes
/// one '_' ("lan 192.168.1.20" -> "lan_192_168_1_20", "-1.5" -> "minus1_5").
inline std::string testNameFrom(std::string_view label) {
    std::string name;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const auto c = static_cast<unsigned char>(label[i]);
        if (std::isalnum(c)) {
            name += static_cast<char>(c);
        } else if (c == '-' && i + 1 < label.size() && std::isdigit(static_cast<unsigned char>(label[i + 1])) &&
                   (i == 0 || !std::isalnum(static_cast<unsigned char>(label[i - 1])))) {
            // A minus sign, not a hyphen: "-1" and "1" must not name the same case.
            name += "minus";
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name.empty() ? std::string("unnamed") : name;
}

/// Name generator for a suite whose parameter has a `label` naming the case.
struct NamedByLabel {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return testNameFrom(info.param.label);
    }
};

}  // namespace Tessalink::Testing
