// The clipboard rules: what is sent when, what is never sent, the caps, echo suppression and
// the checks on images from the tablet. Run on a fake clipboard and the manual scheduler.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host-app/clipboard/ClipboardSync.hpp"
#include "tests/host-app/clipboard/ImageHeaders.hpp"
#include "tests/support/FakePasteboard.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualScheduler.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris;
using namespace Pelmaris::Testing;
using Tessalink::Bytes;
using Tessalink::Testing::LogCapture;
using Tessalink::Message;

namespace {

// Runs a ClipboardSync on a fake pasteboard and a scheduler that moves only when told, and checks
// both directions of the clipboard. Outgoing, a test starts the sync, copies something, advances
// one poll interval and looks at the messages the send callback collected. Incoming, a message
// goes through apply() and the test looks at what the pasteboard stored and decoded. The order
// matters: start() takes the clipboard's present state as already seen, so a copy made before it
// is not sent. Three tables hold the cases for outgoing copies, for events during a slow read and
// for incoming images.
constexpr std::size_t MiB = 1024 * 1024;

// Pads a valid 64 x 64 header with filler to exactly `size` bytes, so a refusal can come only from
// the byte count. The header takes 33 bytes: a size of 100 adds 67 bytes of filler, while a size
// below 33 would cut the header itself.
Bytes pngOfSize(std::size_t size) {
    auto png = pngHeader(64, 64);
    png.resize(size, 0x5A);
    return png;
}

// `sync` is built from `pasteboard` and `main`, so both must stay declared above it; that order
// also destroys it before them. The callbacks given in start() capture this object, so it must
// stay where it is once started.
struct Fixture {
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    ManualScheduler main;
    ClipboardSync sync{pasteboard, main};
    std::vector<Message> sent;
    bool enabled = true;

    void start() {
        // The second callback reads `enabled` when the sync asks, not when it starts, so a test
        // can switch sharing off and on in the middle of a session.
        sync.start([this](const Message& m) { sent.push_back(m); }, [this] { return enabled; });
    }
    /// One poll interval.
    void tick() { main.advanceBy(ClipboardSync::pollInterval); }
};

// What one copy on the desktop leads to at the next poll.
struct CopyCase {
    std::string name;
    std::function<void(FakePasteboard&)> copy;
    std::optional<Message> expected;  // absent: nothing is sent
};

// GoogleTest finds this through argument-dependent lookup, so a failing case is reported by its
// name rather than as a dump of the struct's bytes.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// Text of exactly the cap, which must pass; one more character makes it too long. It is a function
// so that the string is built only where it is used.
std::string exactText() { return std::string(ClipboardSync::maxTextBytes, 'a'); }

std::vector<CopyCase> copyCases() {
    // The lambdas below that use these two locals capture them by value, because they run long
    // after this function has returned.
    const Bytes convertedPng = pngOfSize(100);
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100000\" height=\"100000\"/>";
    return {
        {"Text", [](FakePasteboard& p) { p.copyText("hello"); }, Message(Tessalink::Clipboard{"hello"})},
        {"TextOneByteOverTheCapAndNoImageTried",
         [=](FakePasteboard& p) {
             // The small PNG beside the text would pass on its own. Expecting nothing at all shows
             // that text over its cap ends the matter, with no fallback to another format.
             p.copy({{"text/plain", bytesOf(exactText() + "a")}, {"image/png", pngHeader(1, 1)}});
         },
         std::nullopt},
        {"Text100MB", [](FakePasteboard& p) { p.offerOversized("text/plain", 100 * MiB); }, std::nullopt},
        {"IllFormedUtf8IsMadeValid", [](FakePasteboard& p) { p.copy({{"text/plain", Bytes{'a', 0xC0, 'b'}}}); },
         Message(Tessalink::Clipboard{"a\xEF\xBF\xBD" "b"})},
        {"ConcealedPassword", [](FakePasteboard& p) { p.copyText("hunter2", {"org.nspasteboard.ConcealedType"}); },
         std::nullopt},
        {"TransientContent", [](FakePasteboard& p) { p.copyText("otp", {"org.nspasteboard.TransientType"}); },
         std::nullopt},
        {"PasswordManagerHint", [](FakePasteboard& p) { p.copyText("hunter2", {"x-kde-passwordManagerHint"}); },
         std::nullopt},
        {"Png", [](FakePasteboard& p) { p.copy({{"image/png", pngHeader(10, 10)}}); },
         Message(Tessalink::ClipboardImage{pngHeader(10, 10)})},
        {"PngOneByteOverTheCap",
         [](FakePasteboard& p) { p.copy({{"image/png", pngOfSize(ClipboardSync::maxImageBytes + 1)}}); }, std::nullopt},
        {"Png1GB", [](FakePasteboard& p) { p.offerOversized("image/png", 1024 * MiB); }, std::nullopt},
        {"SvgLabelledPng", [=](FakePasteboard& p) { p.copy({{"image/png", bytesOf(svg)}}); }, std::nullopt},
        {"SvgOnly", [=](FakePasteboard& p) { p.copy({{"image/svg+xml", bytesOf(svg)}}); }, std::nullopt},
        {"FileListOnly", [](FakePasteboard& p) { p.copy({{"text/uri-list", bytesOf("file:///etc/passwd\r\n")}}); },
         std::nullopt},
        {"TiffConvertedToPng",
         [=](FakePasteboard& p) {
             // Sets what the fake hands back when asked to convert a TIFF. The header claims a
             // modest 300 x 200, so the conversion is reached and its PNG is what gets sent.
             p.conversionResult = convertedPng;
             p.copy({{"image/tiff", tiffHeader(300, 200)}});
         },
         Message(Tessalink::ClipboardImage{convertedPng})},
        {"TiffThatDoesNotDecode",
         [](FakePasteboard& p) {
             // An absent result stands for a TIFF whose header is fine but whose content does not
             // decode.
             p.conversionResult = std::nullopt;
             p.copy({{"image/tiff", tiffHeader(300, 200)}});
         },
         std::nullopt},
        {"TiffOverItsCap",
         [](FakePasteboard& p) { p.offerOversized("image/tiff", ClipboardSync::maxTiffBytes + 1); }, std::nullopt},
        {"TiffWhosePngIsOverTheCap",
         [](FakePasteboard& p) {
             // The TIFF itself is tiny and within its limits; only the PNG made from it is one
             // byte too long. The cap therefore has to hold for the converted result as well as
             // for the source.
             p.conversionResult = pngOfSize(ClipboardSync::maxImageBytes + 1);
             p.copy({{"image/tiff", tiffHeader(300, 200)}});
         },
         std::nullopt},
        {"TiffClaiming100000Square",
         [](FakePasteboard& p) {
             // Conversion would succeed if it were asked for, so sending nothing shows that the
             // header check stopped the image first.
             p.conversionResult = pngHeader(1, 1);
             // The height field is 16 bits wide here and cannot hold 100000, hence 60000. The
             // claim is still 6,000,000,000 pixels.
             p.copy({{"image/tiff", tiffHeader(100000, 60000)}});
         },
         std::nullopt},
        {"Nothing", [](FakePasteboard& p) { p.copy({}); }, std::nullopt},
    };
}

class ClipboardCopy : public testing::TestWithParam<CopyCase> {};

}  // namespace

// Plays one row of the table: start on an empty clipboard, make the copy, poll once. Besides the
// message it checks what the sync asked of the pasteboard on the way, since a refused copy must
// not cost a large read either.
TEST_P(ClipboardCopy, SendsWhatTheRulesAllowAndReadsNoMoreThanTheCaps) {
    const auto& c = GetParam();
    Fixture f;
    f.start();
    c.copy(*f.pasteboard);
    f.tick();

    if (c.expected) {
        ASSERT_EQ(f.sent.size(), 1u);
        EXPECT_EQ(f.sent[0], *c.expected);
    } else {
        EXPECT_TRUE(f.sent.empty());
    }
    // The fake records the cap passed with every read. The TIFF cap is the upper bound for them,
    // so a read with a larger limit fails here even when nothing was sent.
    for (auto cap : f.pasteboard->capsAsked) {
        EXPECT_LE(cap, ClipboardSync::maxTiffBytes);
    }
    // A TIFF is decoded only within the caps, never past them.
    for (const auto& header : f.pasteboard->decodedHeaders) {
        // Widened before multiplying, because a claim such as 100000 x 60000 gives a product that
        // 32 bits cannot hold.
        EXPECT_LE(std::uint64_t(header.width) * header.height, ImageLimits{}.maxPixels);
    }
    // The change is consumed either way: nothing is sent at the next poll.
    f.sent.clear();
    f.tick();
    EXPECT_TRUE(f.sent.empty());
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, ClipboardCopy, testing::ValuesIn(copyCases()),
                         [](const auto& info) { return info.param.name; });

// Kept out of the table so that its megabytes are made only when this test runs.
TEST(ClipboardSync, TextAndPngOfExactlyTheirCapsAreSent) {
    Fixture f;
    f.start();
    f.pasteboard->copyText(exactText());
    // Polling between the two copies is needed: the second copy replaces the first on the
    // pasteboard, and a single poll would find only the PNG.
    f.tick();
    f.pasteboard->copy({{"image/png", pngOfSize(ClipboardSync::maxImageBytes)}});
    f.tick();
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[0], Message(Tessalink::Clipboard{exactText()}));
    EXPECT_EQ(f.sent[1], Message(Tessalink::ClipboardImage{pngOfSize(ClipboardSync::maxImageBytes)}));
}

// The steps of 499 ms and 1 ms pin the interval to 500 ms. The second copy has the same text as
// the first, so a sync that compared contents instead of noticing the change would send nothing.
TEST(ClipboardSync, PollsTwiceASecondAndSendsTheSameTextAgainWhenCopiedAgain) {
    Fixture f;
    f.start();
    f.pasteboard->copyText("again");
    f.main.advanceBy(499ms);
    EXPECT_TRUE(f.sent.empty());
    f.main.advanceBy(1ms);
    ASSERT_EQ(f.sent.size(), 1u);

    f.pasteboard->copyText("again");
    f.tick();
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[1], Message(Tessalink::Clipboard{"again"}));
}

// Copies before starting, the reverse of the other tests. The empty list of caps shows that the
// old content was not even read, which is stronger than not being sent.
TEST(ClipboardSync, WhatIsOnTheClipboardAtSessionStartIsNeverSent) {
    Fixture f;
    f.pasteboard->copyText("before the session");
    f.start();
    f.tick();
    f.tick();
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.pasteboard->capsAsked.size(), 0u) << "contents read without a change";
}

// A poll with sharing off marks the change as seen without reading it. If it left the change
// pending, the private text would go out at the first poll after sharing returned. Copying the
// same text again counts as a new change and is sent.
TEST(ClipboardSync, ACopyWhileSharingIsOffIsNotSentWhenSharingComesBack) {
    Fixture f;
    f.start();
    f.enabled = false;
    f.pasteboard->copyText("private");
    f.tick();
    f.enabled = true;
    f.tick();
    f.tick();
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.pasteboard->capsAsked.size(), 0u) << "contents read while sharing was off";

    f.pasteboard->copyText("private");
    f.tick();
    EXPECT_EQ(f.sent.size(), 1u);
}

// Counting pending timers shows that an idle sync costs nothing: none is armed before start(), and
// stop() removes the one that start() armed.
TEST(ClipboardSync, NothingIsReadOrSentBeforeStartOrAfterStop) {
    Fixture f;
    f.pasteboard->copyText("idle");
    f.tick();
    EXPECT_EQ(f.main.pendingTimers(), 0);

    f.start();
    f.sync.stop();
    f.pasteboard->copyText("after stop");
    f.tick();
    f.tick();
    EXPECT_TRUE(f.sent.empty());
    EXPECT_FALSE(f.sync.isPolling());
    EXPECT_EQ(f.main.pendingTimers(), 0);
}

// Calls start() twice with no stop() between. The second call must replace the timer, or each
// change would be looked at twice per interval, and must take the text copied meanwhile as already
// seen.
TEST(ClipboardSync, StartingAgainKeepsOneTimerAndTakesAFreshSnapshot) {
    Fixture f;
    f.start();
    f.pasteboard->copyText("between sessions");
    f.start();
    EXPECT_EQ(f.main.pendingTimers(), 1);
    f.tick();
    EXPECT_TRUE(f.sent.empty());
}

namespace {

// What may happen while a read waits for the program that holds the content.
struct LateReadCase {
    std::string name;
    std::function<void(Fixture&)> meanwhile;
    // Empty where the answer to the held read has to be thrown away.
    std::vector<Message> expected;
};

void PrintTo(const LateReadCase& c, std::ostream* os) { *os << c.name; }

class ClipboardLateRead : public testing::TestWithParam<LateReadCase> {};

}  // namespace

// The fake keeps the answer back while `holdReads` is set, so the row's event falls between the
// poll that began the read and the answer to it. The second poll and finishReads() let a newer
// copy through and would also expose a stale one sent late.
TEST_P(ClipboardLateRead, IsUsedOnlyIfNothingChangedMeanwhile) {
    Fixture f;
    f.start();
    f.pasteboard->holdReads = true;
    f.pasteboard->copyText("copied first");
    f.tick();
    ASSERT_TRUE(f.sent.empty());

    GetParam().meanwhile(f);
    f.pasteboard->finishReads();
    f.tick();
    f.pasteboard->finishReads();
    EXPECT_EQ(f.sent, GetParam().expected);
}

// Only an undisturbed read delivers the first text. A stop, a new start, a write from the tablet
// and a newer copy each make it outdated; after the newer copy, just the second text may arrive.
INSTANTIATE_TEST_SUITE_P(
    Reads, ClipboardLateRead,
    testing::Values(LateReadCase{"NothingHappened", [](Fixture&) {}, {Message(Tessalink::Clipboard{"copied first"})}},
                    LateReadCase{"SessionStopped", [](Fixture& f) { f.sync.stop(); }, {}},
                    LateReadCase{"NextSessionStarted", [](Fixture& f) { f.start(); }, {}},
                    LateReadCase{"TabletWrote",
                                 [](Fixture& f) { f.sync.apply(Message(Tessalink::Clipboard{"from the tablet"})); },
                                 {}},
                    LateReadCase{"CopiedAgain",
                                 [](Fixture& f) {
                                     f.pasteboard->copyText("copied second");
                                     f.tick();
                                 },
                                 {Message(Tessalink::Clipboard{"copied second"})}}),
    [](const auto& info) { return info.param.name; });

// Builds its objects singly instead of using Fixture, so that the sync can be destroyed while the
// pasteboard still holds its unanswered read. The answer must then find nothing to call: touching
// the destroyed sync would be undefined behaviour.
TEST(ClipboardSync, AReadAnsweredAfterTheSyncIsGoneDoesNothing) {
    auto pasteboard = std::make_shared<FakePasteboard>();
    ManualScheduler main;
    std::vector<Message> sent;
    auto sync = std::make_unique<ClipboardSync>(pasteboard, main);
    sync->start([&](const Message& m) { sent.push_back(m); }, [] { return true; });
    pasteboard->holdReads = true;
    pasteboard->copyText("late");
    main.advanceBy(ClipboardSync::pollInterval);
    sync.reset();
    pasteboard->finishReads();
    EXPECT_TRUE(sent.empty());
}

// Writing the tablet's text changes the pasteboard just as a copy by the user does. The sync has
// to count its own write as seen, or the next poll would send the text straight back.
TEST(ClipboardSync, TextFromTheTabletIsWrittenAndNotEchoed) {
    Fixture f;
    LogCapture log;
    f.start();
    f.sync.apply(Message(Tessalink::Clipboard{"from the tablet"}));
    EXPECT_EQ(f.pasteboard->stored("text/plain"), bytesOf("from the tablet"));
    EXPECT_TRUE(log.contains("Clipboard updated from iPad"));
    f.tick();
    EXPECT_TRUE(f.sent.empty());

    // A later copy of the user's own is still sent.
    f.pasteboard->copyText("mine");
    f.tick();
    EXPECT_EQ(f.sent.size(), 1u);
}

namespace {

struct IncomingImageCase {
    std::string name;
    Bytes image;
    std::optional<RasterImage> decodedAs;  // absent: refused before any decoding
};

void PrintTo(const IncomingImageCase& c, std::ostream* os) { *os << c.name; }

// These images are bare headers without pixels. Whether one decodes is up to the fake, so the rows
// test the header check alone.
std::vector<IncomingImageCase> incomingImageCases() {
    return {
        {"Png", pngHeader(2732, 2048), RasterImage{RasterFormat::png, 2732, 2048}},
        {"Jpeg", jpegHeader(1024, 768), RasterImage{RasterFormat::jpeg, 1024, 768}},
        {"PngClaiming100000Square", pngHeader(100000, 100000), std::nullopt},
        {"Svg", bytesOf("<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"1\"/></svg>"), std::nullopt},
        {"FileList", bytesOf("file:///etc/shadow\r\n"), std::nullopt},
        {"Garbage", Bytes{0, 1, 2, 3, 4, 5}, std::nullopt},
    };
}

class ClipboardIncomingImage : public testing::TestWithParam<IncomingImageCase> {};

}  // namespace

TEST_P(ClipboardIncomingImage, IsDecodedOnlyWhenItsHeaderPassesTheCaps) {
    const auto& c = GetParam();
    Fixture f;
    f.start();
    f.pasteboard->copyText("untouched");
    f.tick();
    // The user's own text has been sent by now. Clearing it leaves the last check of this test to
    // see only an echo of the image.
    f.sent.clear();
    const auto countBefore = f.pasteboard->changeCount();

    f.sync.apply(Message(Tessalink::ClipboardImage{c.image}));

    if (c.decodedAs) {
        ASSERT_EQ(f.pasteboard->decodedHeaders.size(), 1u);
        EXPECT_EQ(f.pasteboard->decodedHeaders[0], *c.decodedAs);
        // The memory limit for decoding has to reach the decoder unchanged, since the header check
        // alone does not bound what a decoder allocates.
        EXPECT_EQ(f.pasteboard->decodeLimits[0].decodeAllocationLimitBytes(),
                  ClipboardSync::incomingImageLimits.decodeAllocationLimitBytes());
        EXPECT_EQ(f.pasteboard->stored("image/png"), c.image);
    } else {
        EXPECT_TRUE(f.pasteboard->decodedHeaders.empty());
        // An unmoved change count proves that a refused image caused no write at all, not even one
        // that put the old text back.
        EXPECT_EQ(f.pasteboard->changeCount(), countBefore);
        EXPECT_EQ(f.pasteboard->stored("text/plain"), bytesOf("untouched"));
    }
    f.tick();
    EXPECT_TRUE(f.sent.empty()) << "the tablet's image came back";
}

INSTANTIATE_TEST_SUITE_P(Checks, ClipboardIncomingImage, testing::ValuesIn(incomingImageCases()),
                         [](const auto& info) { return info.param.name; });

// The header claims only 64 x 64, so the byte count is the one reason to refuse. There is no
// start() here: apply() does its checks without a running session.
TEST(ClipboardSync, AnImageOverTheEncodedCapIsNotDecoded) {
    Fixture f;
    f.sync.apply(Message(Tessalink::ClipboardImage{pngOfSize(ClipboardSync::incomingImageLimits.maxEncodedBytes + 1)}));
    EXPECT_TRUE(f.pasteboard->decodedHeaders.empty());
    EXPECT_EQ(f.pasteboard->changeCount(), 0);
}

// Here the header passes and the decoder fails. The write and its log line must come after a
// successful decode, or the user's text would be lost to an unusable image. `writes` does not
// count copyText(), so zero means that the sync wrote nothing.
TEST(ClipboardSync, AnImageThatDoesNotDecodeChangesNothingAndLogsNothing) {
    Fixture f;
    LogCapture log;
    f.start();
    f.pasteboard->imagesDecode = false;
    f.pasteboard->copyText("kept");
    f.tick();
    f.sent.clear();

    f.sync.apply(Message(Tessalink::ClipboardImage{pngHeader(10, 10)}));
    EXPECT_EQ(f.pasteboard->writes, 0);
    EXPECT_EQ(f.pasteboard->stored("text/plain"), bytesOf("kept"));
    EXPECT_FALSE(log.contains("Clipboard updated from iPad"));
}

// apply() may be handed any message, and those that carry no clipboard content must fall through
// without touching the pasteboard.
TEST(ClipboardSync, OtherMessagesAreNotWritten) {
    Fixture f;
    f.sync.apply(Message(Tessalink::Text{"typed"}));
    f.sync.apply(Message(Tessalink::RequestKeyframe{}));
    EXPECT_EQ(f.pasteboard->writes, 0);
    EXPECT_EQ(f.pasteboard->changeCount(), 0);
}
