#pragma once
// The update feed: an RSS document whose items each announce one release. We read only what
// announcing needs (version, display version, the page that tells about it); nothing in the
// feed is ever downloaded or run.
//
//     <rss><channel><item>
//       <title>Pelmaris 0.2.0</title>
//       <link>https://example.org/pelmaris/0.2.0</link>
//       <sparkle:version>0.2.0</sparkle:version>
//       <sparkle:shortVersionString>0.2</sparkle:shortVersionString>   (optional)
//     </item></channel></rss>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace Pelmaris {

struct UpdateRelease {
    /// Compared with the running version ("0.2.0").
    std::string version;
    /// Shown to the user; the version when the feed gives none.
    std::string displayVersion;
    /// The release's page (https only); empty when the feed gave none that is safe to open.
    std::string pageURL;

    bool operator==(const UpdateRelease&) const = default;
};

/// A feed larger than this is refused before it is parsed.
inline constexpr std::size_t updateFeedLimit = 1024 * 1024;

/// The newest release in `xml`, or none when it lists none. A document that is not a
/// well-formed feed, declares a DTD or entities, or is over `updateFeedLimit` is an error.
std::expected<std::optional<UpdateRelease>, std::string> parseUpdateFeed(std::string_view xml);

/// Compares dotted versions part by part as numbers ("0.10" > "0.9"); a part that is not a
/// number compares as text after the numeric ones. Negative, zero or positive like strcmp.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace Pelmaris
