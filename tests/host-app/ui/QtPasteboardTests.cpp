// The clipboard sync on Qt's clipboard of a real X server, with xclip as the other program:
// text and images both ways, images that are refused before or by the decoder, and what another
// program may offer that is never sent (a file list, a picture over the cap, a 100 MB text).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QImage>

#include "host-app/clipboard/ClipboardSync.hpp"
#include "host-app/ui/QtMainScheduler.hpp"
#include "host-app/ui/QtPasteboard.hpp"
#include "tests/host-app/clipboard/ImageHeaders.hpp"
#include "tests/host-app/ui/Desktop.hpp"

using namespace Pelmaris;
using namespace Pelmaris::Testing;
using Tessalink::Bytes;
using Tessalink::Message;

namespace {

class QtPasteboardTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop().error.empty()) << desktop().error;
        pasteboard = std::make_shared<QtPasteboard>();
        scheduler = std::make_unique<QtMainScheduler>(desktop().app.get());
        sync = std::make_unique<ClipboardSync>(pasteboard, *scheduler);
        sync->start([this](const Message& m) { sent.push_back(m); }, [] { return true; });
    }
    void TearDown() override {
        sync.reset();
        scheduler.reset();
    }

    std::shared_ptr<QtPasteboard> pasteboard;
    std::unique_ptr<QtMainScheduler> scheduler;
    std::unique_ptr<ClipboardSync> sync;
    std::vector<Message> sent;
};

}  // namespace

TEST_F(QtPasteboardTest, TextAndImagesGoBothWaysWithoutEchoes) {
    // The tablet's text lands on the desktop's clipboard.
    sync->apply(Message(Tessalink::Clipboard{"from the tablet ✓"}));
    EXPECT_EQ(xclipPaste("UTF8_STRING"), "from the tablet ✓");

    // Another program's text reaches the tablet, and the tablet's own text never came back.
    xclipCopy("UTF8_STRING", bytesOf("from the desktop"));
    ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Message(Tessalink::Clipboard{"from the desktop"}));

    // The tablet's image lands as an image another program can paste.
    sync->apply(Message(Tessalink::ClipboardImage{pngOf(40, 30, Qt::red)}));
    const auto pasted = xclipPaste("image/png");
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray(pasted.data(), qsizetype(pasted.size())), "PNG"));
    EXPECT_EQ(image.size(), QSize(40, 30));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::red));

    // Another program's PNG reaches the tablet unchanged.
    const auto png = pngOf(20, 10, Qt::blue);
    xclipCopy("image/png", png);
    ASSERT_TRUE(pumpUntil([&] { return sent.size() == 2; }));
    EXPECT_EQ(sent[1], Message(Tessalink::ClipboardImage{png}));
}

// Some programs copy pictures as TIFF only: the tablet gets them as PNG.
TEST_F(QtPasteboardTest, AnotherProgramsTiffReachesTheTabletAsPng) {
    const auto tiff = pictureOf(30, 20, Qt::green, "TIFF");
    ASSERT_FALSE(tiff.empty()) << "Qt has no TIFF plugin";
    xclipCopy("image/tiff", tiff);
    ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }));
    const auto* sentImage = sent[0].get<Tessalink::ClipboardImage>();
    ASSERT_NE(sentImage, nullptr);
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray(reinterpret_cast<const char*>(sentImage->image.data()),
                                              static_cast<qsizetype>(sentImage->image.size())),
                                   "PNG"));
    EXPECT_EQ(image.size(), QSize(30, 20));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::green));
}

TEST_F(QtPasteboardTest, AnSvgOfferedAsAnImageIsNeitherSentNorDecoded) {
    const auto svg = bytesOf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100000\" height=\"100000\"/>");
    xclipCopy("image/svg+xml", svg);
    ASSERT_TRUE(pumpUntil([&] { return pasteboard->changeCount() >= 1 && sync->lastChangeCount() == pasteboard->changeCount(); }));
    // A text copied after it is what arrives first.
    xclipCopy("UTF8_STRING", bytesOf("after the svg"));
    ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }));
    EXPECT_EQ(sent[0], Message(Tessalink::Clipboard{"after the svg"}));

    sync->apply(Message(Tessalink::ClipboardImage{svg}));
    EXPECT_EQ(xclipPaste("UTF8_STRING"), "after the svg") << "the clipboard changed";
}

namespace {

// What another program may offer that is never sent to the tablet.
struct Offer {
    std::string name;
    std::string type;
    std::function<Bytes()> bytes;  // made when the case runs: some are large
};

void PrintTo(const Offer& offer, std::ostream* os) { *os << offer.name; }

class QtPasteboardOffer : public QtPasteboardTest, public testing::WithParamInterface<Offer> {};

}  // namespace

TEST_P(QtPasteboardOffer, IsNotSentAndTheNextCopyIs) {
    xclipCopy(GetParam().type, GetParam().bytes());
    ASSERT_TRUE(pumpUntil([&] { return pasteboard->changeCount() >= 1 && sync->lastChangeCount() == pasteboard->changeCount(); },
                          std::chrono::seconds(60)));
    xclipCopy("UTF8_STRING", bytesOf("after the offer"));
    ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }));
    EXPECT_EQ(sent[0], Message(Tessalink::Clipboard{"after the offer"}));
}

INSTANTIATE_TEST_SUITE_P(
    RealClipboard, QtPasteboardOffer,
    testing::Values(Offer{"FileList", "text/uri-list", [] { return bytesOf("file:///etc/passwd\r\nfile:///home/a.png\r\n"); }},
                    Offer{"PngOverTheCap", "image/png",
                          [] {
                              auto png = pngOf(16, 16, Qt::blue);
                              png.resize(ClipboardSync::maxImageBytes + 1, 0x5A);
                              return png;
                          }},
                    Offer{"Text100MB", "UTF8_STRING", [] { return Bytes(100 * 1024 * 1024, 'a'); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(QtPasteboardTest, TheDecoderHoldsToTheCapsWhateverTheHeaderClaimed) {
    const auto png = pngOf(64, 64, Qt::green);
    const RasterImage lyingHeader{RasterFormat::png, 8, 8};
    EXPECT_TRUE(decodeRasterImage(png, lyingHeader, ImageLimits{.maxSide = 32}).isNull());
    EXPECT_TRUE(decodeRasterImage(png, lyingHeader, ImageLimits{.maxPixels = 4095}).isNull());
    EXPECT_EQ(decodeRasterImage(png, lyingHeader, ImageLimits{}).size(), QSize(64, 64));
    // Decoded only as the format named: a PNG named a JPEG does not decode.
    EXPECT_TRUE(decodeRasterImage(png, RasterImage{RasterFormat::jpeg, 64, 64}, ImageLimits{}).isNull());
}

// What we put on the clipboard ourselves is read back through the same bounded reader: Qt
// answers it from the main thread's event loop while the reader waits on its own queue.
TEST_F(QtPasteboardTest, OurOwnContentReadsBack) {
    auto readBack = [&] {
        std::optional<PasteboardContent> content;
        pasteboard->read(ClipboardSync::contentRequest(), [&](PasteboardContent c) { content = std::move(c); });
        EXPECT_TRUE(pumpUntil([&] { return content.has_value(); }));
        return content.value_or(PasteboardContent{});
    };
    pasteboard->writeText("ours ✓");
    auto text = readBack();
    EXPECT_EQ(text.type, "text/plain");
    EXPECT_EQ(text.bytes, bytesOf("ours ✓"));

    const auto png = pngOf(12, 8, Qt::yellow);
    ASSERT_TRUE(pasteboard->writeImage(png, RasterImage{RasterFormat::png, 12, 8}, ImageLimits{}));
    auto image = readBack();
    EXPECT_EQ(image.type, "image/png");
    ASSERT_TRUE(image.bytes.has_value());
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(QByteArray(reinterpret_cast<const char*>(image.bytes->data()),
                                                static_cast<qsizetype>(image.bytes->size())),
                                     "PNG"));
    EXPECT_EQ(decoded.size(), QSize(12, 8));
}
