// The desktop fit's undo record as the settings hold it: a JSON object, or the "key=value" line
// earlier versions wrote, which a crash may have left on disk. Both read to the same record,
// which is written back as JSON; anything else reads as no record and never throws.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host-app/X11/RandrUndoRecord.hpp"

using Pelmaris::CrtcState;
using Pelmaris::Position;
using Pelmaris::ScreenState;
using Pelmaris::UndoRecord;

namespace {

// Everything after the mode is empty here: no original CRTC state, and nothing in the braces for
// the screen and the neighbours. JSON with only display, output and mode must read equal to this,
// and so must the older line with only those three words.
const UndoRecord beforeSwitch{":120.0", 66, 1032, std::nullopt, {}, {}};
// The older line packs each neighbour as crtc/mode/x/y/rotation/outputs, with semicolons between
// neighbours. So 64/70/1920/0/1/70,71 is the first CrtcState below, and 65/72/0/1080/2/ is the
// second, where nothing after the last slash means an empty output list. No places are given, so
// this record must differ from the next one.
const UndoRecord switched{":120.0", 66, 1032, CrtcState{63, 67, 0, 0, 1, {66}}, ScreenState{3200, 1080, 846, 285},
                          {CrtcState{64, 70, 1920, 0, 1, {70, 71}}, CrtcState{65, 72, 0, 1080, 2, {}}}};
// The same, with where the fit put each neighbour.
const UndoRecord switchedWithPlaces{":120.0", 66,
                                    1032,     CrtcState{63, 67, 0, 0, 1, {66}},
                                    ScreenState{3200, 1080, 846, 285},
                                    {CrtcState{64, 70, 1920, 0, 1, {70, 71}}, CrtcState{65, 72, 0, 1080, 2, {}}},
                                    {Position{2752, 0}, Position{0, 2064}}};

}  // namespace

// Each text goes through parse, is compared, then written with text() and parsed again, so a field
// lost in either direction shows up as an inequality.
TEST(RandrUndoRecord, BothFormsReadToTheSameRecordWhichIsWrittenAsJson) {
    struct Case {
        const char* name;
        std::string text;
        UndoRecord expected;
    };
    // The second text has blanks before and after the object, which parse must accept. The
    // "fitted" objects become the places in neighbour order, x 2752 and y 0 for the first. Without
    // them the places stay empty, as they do for the older line with moved neighbours.
    const Case cases[] = {
        {"JSON, before the switch", R"({"display":":120.0","output":66,"mode":1032})", beforeSwitch},
        {"JSON, switched, neighbours moved",
         R"( {"display":":120.0","output":66,"mode":1032,
              "original":{"crtc":63,"mode":67,"x":0,"y":0,"rotation":1,"outputs":[66]},
              "screen":{"width":3200,"height":1080,"mmWidth":846,"mmHeight":285},
              "neighbours":[{"crtc":64,"mode":70,"x":1920,"y":0,"rotation":1,"outputs":[70,71]},
                            {"crtc":65,"mode":72,"x":0,"y":1080,"rotation":2,"outputs":[]}]} )",
         switched},
        {"JSON, switched, neighbours moved, with where the fit put them",
         R"({"display":":120.0","output":66,"mode":1032,
             "original":{"crtc":63,"mode":67,"x":0,"y":0,"rotation":1,"outputs":[66]},
             "screen":{"width":3200,"height":1080,"mmWidth":846,"mmHeight":285},
             "neighbours":[{"crtc":64,"mode":70,"x":1920,"y":0,"rotation":1,"outputs":[70,71],"fitted":{"x":2752,"y":0}},
                           {"crtc":65,"mode":72,"x":0,"y":1080,"rotation":2,"outputs":[],"fitted":{"x":0,"y":2064}}]})",
         switchedWithPlaces},
        {"older, before the switch", "display=:120.0 output=66 mode=1032", beforeSwitch},
        {"older, switched, neighbours moved",
         "display=:120.0 output=66 mode=1032 crtc=63 crtcMode=67 x=0 y=0 rotation=1 outputs=66 width=3200 "
         "height=1080 mmWidth=846 mmHeight=285 moved=64/70/1920/0/1/70,71;65/72/0/1080/2/",
         switched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = UndoRecord::parse(c.text);
        // This has to be fatal, because the lines below dereference the record. A failure here
        // leaves the whole test, so later cases do not run.
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(*record, c.expected);
        const auto written = record->text();
        // The older form must come back as JSON too, and the first character is enough to tell the
        // two apart.
        EXPECT_EQ(written.front(), '{') << written;
        // The optional is compared with the record directly, so written text that fails to parse
        // counts as unequal and needs no check of its own.
        EXPECT_EQ(UndoRecord::parse(written), c.expected) << written;
    }
    // The exact text pins the key order, the lack of spaces, and that empty parts are left out
    // rather than written as null or empty lists.
    EXPECT_EQ(beforeSwitch.text(), R"({"display":":120.0","output":66,"mode":1032})");
}

// A fault in an optional part, such as one neighbour, must discard the whole record rather than
// just that part.
TEST(RandrUndoRecord, AnythingButAWholeValidRecordReadsAsNone) {
    // This ends in a comma with the object still open, so a case using it must append at least
    // "original" and the closing brace. The screen is already valid here, which leaves the
    // appended part as the only fault.
    const std::string switchedHead = R"({"display":":1","output":66,"mode":1032,"screen":{"width":1,"height":1,"mmWidth":1,"mmHeight":1},)";
    const std::string crtc = R"({"crtc":63,"mode":67,"x":0,"y":0,"rotation":1,"outputs":[66]})";
    struct Case {
        const char* name;
        std::string text;
    };
    // Several numbers sit just past a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64, and
    // 32768 is one more than a signed 16-bit coordinate holds. The NUL is added as a separate char
    // because building a std::string from a literal stops at the first NUL.
    const Case cases[] = {
        {"empty", ""},
        {"cut short", R"({"display":":1","output":66,)"},
        {"not an object", R"([":1",66,1032])"},
        {"a display that is no text", R"({"display":1,"output":66,"mode":1032})"},
        {"no mode", R"({"display":":1","output":66})"},
        {"a negative number", R"({"display":":1","output":-66,"mode":1032})"},
        {"a fraction", R"({"display":":1","output":66.5,"mode":1032})"},
        {"a number as text", R"({"display":":1","output":"66","mode":1032})"},
        {"an output past 32 bits", R"({"display":":1","output":4294967296,"mode":1032})"},
        {"a number past 64 bits", R"({"display":":1","output":18446744073709551616,"mode":1032})"},
        {"an original without the screen", R"({"display":":1","output":66,"mode":1032,"original":)" + crtc + "}"},
        {"an original past X's coordinates", switchedHead + R"("original":{"crtc":63,"mode":67,"x":32768,"y":0,"rotation":1,"outputs":[66]}})"},
        {"outputs that are no list", switchedHead + R"("original":{"crtc":63,"mode":67,"x":0,"y":0,"rotation":1,"outputs":66}})"},
        {"an output that is no number", switchedHead + R"("original":{"crtc":63,"mode":67,"x":0,"y":0,"rotation":1,"outputs":[true]}})"},
        {"neighbours that are no list", switchedHead + R"("original":)" + crtc + R"(,"neighbours":{}})"},
        {"a neighbour without its rotation", switchedHead + R"("original":)" + crtc +
                                                 R"(,"neighbours":[{"crtc":64,"mode":70,"x":1920,"y":0,"outputs":[]}]})"},
        {"where the fit put only some neighbours",
         switchedHead + R"("original":)" + crtc +
             R"(,"neighbours":[{"crtc":64,"mode":70,"x":1920,"y":0,"rotation":1,"outputs":[],"fitted":{"x":2752,"y":0}},
                               {"crtc":65,"mode":72,"x":0,"y":1080,"rotation":1,"outputs":[]}]})"},
        {"a place the fit put a neighbour past X's coordinates",
         switchedHead + R"("original":)" + crtc +
             R"(,"neighbours":[{"crtc":64,"mode":70,"x":1920,"y":0,"rotation":1,"outputs":[],"fitted":{"x":40000,"y":0}}]})"},
        {"a place the fit put a neighbour that is no object",
         switchedHead + R"("original":)" + crtc +
             R"(,"neighbours":[{"crtc":64,"mode":70,"x":1920,"y":0,"rotation":1,"outputs":[],"fitted":[2752,0]}]})"},
        {"a NUL inside", std::string(R"({"display":":1")") + '\0' + R"(,"output":66,"mode":1032})"},
        {"older, a word without a value", "display=:120.0 output=66 mode=1032 stray"},
        {"older, a negative position", "display=:1 output=66 mode=1 crtc=63 crtcMode=67 x=-1 y=0 rotation=1 outputs=66 "
                                       "width=1 height=1 mmWidth=1 mmHeight=1"},
        {"older, a moved neighbour cut short", "display=:1 output=66 mode=1 crtc=63 crtcMode=67 x=0 y=0 rotation=1 "
                                               "outputs=66 width=1 height=1 mmWidth=1 mmHeight=1 moved=64/70/1920"},
        {"older, a display that is not UTF-8", "display=:1\xff output=66 mode=1032"},
    };
    for (const auto& c : cases) {
        // The check is not fatal, so one wrong case does not hide the others, and the name tells
        // which input was accepted. An exception from parse fails the test as well.
        EXPECT_EQ(UndoRecord::parse(c.text), std::nullopt) << c.name;
    }
}
