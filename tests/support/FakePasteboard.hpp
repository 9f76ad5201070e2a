#pragma once
// A clipboard in memory for the clipboard sync's tests. A "copy" replaces the content and moves
// the change count, as the desktop's clipboard does. Content may be declared larger than it is
// stored (`offerOversized`), so a test of a 1 GB image costs no gigabyte: a read that would take
// more than the caller's cap reports tooLarge, and a read within the cap of such content fails
// the test. Every cap a reader passes is recorded. Only the first wanted type the content offers
// is read, as the request says.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host-app/clipboard/Pasteboard.hpp"

namespace Pelmaris::Testing {

class FakePasteboard final : public Pasteboard {
public:
    struct Item {
        Tessalink::Bytes bytes;
        std::size_t declaredSize = 0;  // bytes.size(), or more for oversized content
    };

    /// A user's copy: replaces the content with `items` (type -> bytes) and counts a change.
    void copy(std::map<std::string, Tessalink::Bytes> items) {
        content_.clear();
        for (auto& [type, bytes] : items) {
            const auto size = bytes.size();
            content_[type] = Item{std::move(bytes), size};
        }
        ++changeCount_;
    }
    void copyText(const std::string& text, std::vector<std::string> extraTypes = {}) {
        std::map<std::string, Tessalink::Bytes> items{{std::string(PasteboardType::plainText), bytes(text)}};
        for (auto& type : extraTypes) {
            items[type] = bytes("secret");
        }
        copy(std::move(items));
    }
    /// A copy of `type` that claims `size` bytes without storing them.
    void offerOversized(const std::string& type, std::size_t size) {
        content_.clear();
        content_[type] = Item{{}, size};
        ++changeCount_;
    }

    /// What `convertToPng` returns (absent: cannot decode) and whether `writeImage` decodes.
    std::optional<Tessalink::Bytes> conversionResult;
    bool imagesDecode = true;

    // What the sync asked for.
    std::vector<std::size_t> capsAsked;
    std::vector<RasterImage> decodedHeaders;
    std::vector<ImageLimits> decodeLimits;
    int writes = 0;

    /// Reads wait until the test calls `finishReads` (as a program slow to answer would make
    /// them); otherwise each answers before `read` returns.
    bool holdReads = false;
    /// Answers the reads held back, oldest first, with the content as it was when each was asked.
    void finishReads() {
        auto held = std::move(heldReads_);
        heldReads_.clear();
        for (auto& finish : held) {
            finish();
        }
    }

    std::int64_t changeCount() const override { return changeCount_; }
    void read(const PasteboardRequest& request, ReadDone done) override {
        PasteboardContent content;
        for (const auto& entry : content_) {
            content.types.push_back(entry.first);
        }
        const bool refused = std::any_of(request.refusedTypes.begin(), request.refusedTypes.end(), [&](auto type) {
            return content_.count(std::string(type)) > 0;
        });
        for (const auto& want : refused ? std::vector<PasteboardRequest::Want>{} : request.wanted) {
            auto it = content_.find(std::string(want.type));
            if (it == content_.end() || it->second.declaredSize == 0) {
                continue;
            }
            capsAsked.push_back(want.maxBytes);
            content.type = want.type;
            if (it->second.declaredSize > want.maxBytes) {
                content.bytes = std::unexpected(PasteboardReadError::tooLarge);
            } else {
                EXPECT_EQ(it->second.declaredSize, it->second.bytes.size()) << "read oversized content within a cap";
                content.bytes = it->second.bytes;
            }
            break;
        }
        auto finish = [done = std::move(done), content = std::move(content)]() mutable { done(std::move(content)); };
        if (holdReads) {
            heldReads_.push_back(std::move(finish));
        } else {
            finish();
        }
    }
    std::optional<Tessalink::Bytes> convertToPng(const Tessalink::Bytes&, const RasterImage& header,
                                                 const ImageLimits& limits) override {
        decodedHeaders.push_back(header);
        decodeLimits.push_back(limits);
        return conversionResult;
    }
    void writeText(const std::string& text) override {
        ++writes;
        copyText(text);
    }
    bool writeImage(const Tessalink::Bytes& encoded, const RasterImage& header, const ImageLimits& limits) override {
        decodedHeaders.push_back(header);
        decodeLimits.push_back(limits);
        if (!imagesDecode) {
            return false;
        }
        ++writes;
        copy({{std::string(PasteboardType::png), encoded}});
        return true;
    }

    /// The current bytes of `type`, for checks.
    std::optional<Tessalink::Bytes> stored(const std::string& type) const {
        auto it = content_.find(type);
        return it == content_.end() ? std::nullopt : std::optional(it->second.bytes);
    }

    static Tessalink::Bytes bytes(const std::string& text) { return Tessalink::Bytes(text.begin(), text.end()); }

private:
    std::map<std::string, Item> content_;
    std::vector<std::function<void()>> heldReads_;
    std::int64_t changeCount_ = 0;
};

}  // namespace Pelmaris::Testing
