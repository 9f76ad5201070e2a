/*
 * Records encoded streams with MovieRecorder and reads the files back through ffprobe, so the
 * result is judged by an independent reader. A recorder is created for a path, takes a
 * configuration and then frames through append(), and reports a frame count or an error from
 * finish(). The tests cover where a movie starts, which configuration counts, how failures are
 * reported, and that no file remains when nothing was recorded or finish() was never called. Each
 * test works in its own temporary folder, removed afterwards.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tessalink/Video/MovieRecorder.hpp"
#include "tests/Tessalink/Video/VideoFixtures.hpp"
#include "tests/support/ParamName.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;
namespace fs = std::filesystem;

namespace {

// What ffprobe, a reader we did not write, sees in a movie.
nlohmann::json probe(const fs::path& movie) {
    const std::string command = "ffprobe -v error -select_streams v:0 -show_entries "
                                "stream=codec_name,codec_tag_string,width,height,nb_frames,start_time "
                                "-show_entries packet=pts_time,size,flags -of json '" +
                                movie.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string text;
    char chunk[4096];
    // fread returns 0 at the end of the output, which ends the loop; a short read is still
    // appended with its true length.
    while (const std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) {
        text.append(chunk, n);
    }
    pclose(pipe);
    // With exceptions off, unparsable output gives a discarded value rather than a throw.
    // contains("streams") is false on it, as on the null value returned above, so tests check that
    // before indexing.
    return nlohmann::json::parse(text, nullptr, false);
}

class MovieRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name holds a '/': one folder per test, not one inside another.
        folder = fs::temp_directory_path() /
                 ("pelmaris-movie-" + std::to_string(::getpid()) + "-" +
                  testNameFrom(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
};

}  // namespace

TEST_F(MovieRecorderTest, TheMovieStartsAtTheFirstKeyframe) {
    // Keyframes at 0 and 3; frame 3 falls at exactly 5 s.
    const Stream stream = split(encodeStream(VideoCodec::h264, 96, 64, 5, {3}, 5'000'000 - 3 * 33'333));
    ASSERT_EQ(stream.frames[3].timestamp, 5'000'000u);
    ASSERT_TRUE(stream.frames[3].isKeyframe);
    const fs::path movie = folder / "capture.mov";
    auto recorder = MovieRecorder::create(movie);
    ASSERT_TRUE(recorder);
    (*recorder)->append(stream.config);
    (*recorder)->append(stream.frames[1]);  // before any keyframe: not in the movie
    (*recorder)->append(stream.frames[3]);
    (*recorder)->append(stream.frames[4]);
    EXPECT_EQ((*recorder)->finish(), 2);
    // Finishing again is allowed and gives the same count.
    EXPECT_EQ((*recorder)->finish(), 2);

    const auto info = probe(movie);
    ASSERT_TRUE(info.contains("streams")) << info.dump();
    const auto& video = info["streams"][0];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["codec_tag_string"], "avc1");
    EXPECT_EQ(video["width"], 96);
    // ffprobe writes frame counts, times and packet sizes as JSON strings but width and height as
    // numbers, hence the mixed types compared here.
    EXPECT_EQ(video["nb_frames"], "2");
    // Times count from the first recorded keyframe: 5 s becomes 0, and the next frame, 33'333 µs
    // later, becomes 0.033333.
    EXPECT_EQ(video["start_time"], "0.000000");
    const auto& packets = info["packets"];
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0]["flags"], "K_");
    EXPECT_EQ(packets[1]["flags"], "__");
    EXPECT_EQ(packets[1]["pts_time"], "0.033333");
    // Written as sent: the same length-prefixed bytes.
    EXPECT_EQ(packets[0]["size"], std::to_string(stream.frames[3].data.size()));
    EXPECT_EQ(packets[1]["size"], std::to_string(stream.frames[4].data.size()));
}

TEST_F(MovieRecorderTest, NothingRecordedMeansNoFramesAndNoFile) {
    const Stream stream = split(encodeStream(VideoCodec::h264, 96, 64, 3));
    const fs::path movie = folder / "empty.mov";
    {
        auto onlyDeltas = MovieRecorder::create(movie);
        ASSERT_TRUE(onlyDeltas);
        (*onlyDeltas)->append(stream.config);
        (*onlyDeltas)->append(stream.frames[1]);
        (*onlyDeltas)->append(stream.frames[2]);
        // A configuration alone is not enough: without a keyframe the frames after it are not
        // recorded, and finish() gives an error rather than a count of 0.
        EXPECT_EQ((*onlyDeltas)->finish().error(), MovieRecorder::RecorderError::noFrames());
    }
    {
        auto noConfig = MovieRecorder::create(movie);
        ASSERT_TRUE(noConfig);
        (*noConfig)->append(stream.frames[0]);
        (*noConfig)->append(stream.config);
        // The keyframe came before the configuration and is not held back for it, so the movie has
        // no frame.
        EXPECT_EQ((*noConfig)->finish().error(), MovieRecorder::RecorderError::noFrames());
    }
    EXPECT_FALSE(fs::exists(movie));
    EXPECT_EQ(MovieRecorder::RecorderError::noFrames().toString(), "noFrames");
    EXPECT_EQ(MovieRecorder::RecorderError::writer("disk full").toString(), "writer(\"disk full\")");
}

TEST_F(MovieRecorderTest, OnlyTheFirstConfigurationCountsAndAnOldFileIsReplaced) {
    const fs::path movie = folder / "replace.mov";
    std::ofstream(movie) << "not a movie";
    const Stream first = split(encodeStream(VideoCodec::h264, 96, 64, 2));
    const Stream second = split(encodeStream(VideoCodec::h264, 64, 48, 1));
    auto recorder = MovieRecorder::create(movie);
    ASSERT_TRUE(recorder);
    // The old file goes as soon as the recorder is created, before anything is appended.
    EXPECT_FALSE(fs::exists(movie));
    (*recorder)->append(first.config);
    (*recorder)->append(first.frames[0]);
    (*recorder)->append(second.config);
    (*recorder)->append(first.frames[1]);
    ASSERT_EQ((*recorder)->finish(), 2);
    const auto info = probe(movie);
    // The second configuration describes a 64x48 picture; a width of 96 shows that it did not
    // displace the first, and both frames of the first stream are still counted.
    EXPECT_EQ(info["streams"][0]["width"], 96);
    EXPECT_EQ(info["streams"][0]["nb_frames"], "2");
}

// Every frame of a stream is recorded, under the tag of its codec, whatever parameter sets
// beside the required ones its configuration carries.
struct RecordedStream {
    std::string label;
    VideoCodec codec;
    int width;
    int height;
    int frames;
    // When set, the configuration goes through withExtraSets before it is appended.
    bool extraSets;
    std::string codecName;
    std::string tag;
};

// Joins the temporary folder of the fixture with the table of streams, so each case gets a folder
// of its own.
class MovieRecorderStreamTest : public MovieRecorderTest, public ::testing::WithParamInterface<RecordedStream> {};

TEST_P(MovieRecorderStreamTest, IsRecordedWholeUnderItsCodecsTag) {
    const auto& c = GetParam();
    const Stream stream = split(encodeStream(c.codec, c.width, c.height, c.frames));
    const fs::path movie = folder / "capture.mov";
    auto recorder = MovieRecorder::create(movie);
    ASSERT_TRUE(recorder);
    (*recorder)->append(c.extraSets ? withExtraSets(stream.config) : stream.config);
    for (const auto& frame : stream.frames) {
        (*recorder)->append(frame);
    }
    // A fatal check, since probing the movie makes sense only once it has been finished with every
    // frame.
    ASSERT_EQ((*recorder)->finish(), c.frames);
    const auto info = probe(movie);
    ASSERT_TRUE(info.contains("streams")) << info.dump();
    const auto& video = info["streams"][0];
    EXPECT_EQ(video["codec_name"], c.codecName);
    EXPECT_EQ(video["codec_tag_string"], c.tag);
    EXPECT_EQ(video["width"], c.width);
    EXPECT_EQ(video["height"], c.height);
    EXPECT_EQ(video["nb_frames"], std::to_string(c.frames));
}

INSTANTIATE_TEST_SUITE_P(Codecs, MovieRecorderStreamTest,
                         ::testing::Values(RecordedStream{"h264 with extra sets", VideoCodec::h264, 96, 64, 2, true,
                                                          "h264", "avc1"},
                                           RecordedStream{"hevc", VideoCodec::hevc, 128, 64, 3, false, "hevc", "hvc1"}),
                         NamedByLabel{});

TEST_F(MovieRecorderTest, AFileThatCannotBeMadeIsRefusedWithThePathAndTheReason) {
    std::ofstream(folder / "plain") << "a file, not a folder";
    // The reasons are the system's texts for ENOENT, ENOTDIR and EACCES, so the recorder must pass
    // on the actual cause and not a general message.
    const std::pair<fs::path, std::string> cases[] = {
        {folder / "missing" / "capture.mov", "No such file or directory"},
        {folder / "plain" / "capture.mov", "Not a directory"},
        {"/sys/capture.mov", "Permission denied"},  // refused even to root
    };
    for (const auto& [path, reason] : cases) {
        auto recorder = MovieRecorder::create(path);
        ASSERT_FALSE(recorder) << path;
        EXPECT_EQ(recorder.error(), MovieRecorder::RecorderError::writer(path.string() + ": " + reason));
        // For a path below a plain file, exists() answers false instead of throwing, so this check
        // works for the second case too.
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(MovieRecorderTest, AFolderThatGoesAwayIsReportedNotTakenForAnEmptyMovie) {
    const Stream stream = split(encodeStream(VideoCodec::h264, 96, 64, 2));
    const fs::path gone = folder / "gone";
    fs::create_directories(gone);
    auto recorder = MovieRecorder::create(gone / "capture.mov");
    ASSERT_TRUE(recorder);
    // The folder goes after create() has succeeded, so the failure can only show later.
    fs::remove_all(gone);
    (*recorder)->append(stream.config);
    (*recorder)->append(stream.frames[0]);
    (*recorder)->append(stream.frames[1]);
    // finish() reports a writer error with path and reason. noFrames() would be wrong here, since
    // a configuration and a keyframe were appended.
    EXPECT_EQ((*recorder)->finish().error(),
              MovieRecorder::RecorderError::writer((gone / "capture.mov").string() + ": No such file or directory"));
}

TEST_F(MovieRecorderTest, UnwritableOrAbandonedMoviesLeaveNothingBehind) {
    const Stream stream = split(encodeStream(VideoCodec::h264, 96, 64, 2));
    const fs::path nowhere = folder / "missing" / "capture.mov";
    EXPECT_FALSE(MovieRecorder::create(nowhere));

    const fs::path abandoned = folder / "abandoned.mov";
    {
        // The recorder is destroyed at the end of this block without finish(), although it was
        // given a configuration and two frames; the movie must not appear at its path.
        auto recorder = MovieRecorder::create(abandoned);
        ASSERT_TRUE(recorder);
        (*recorder)->append(stream.config);
        (*recorder)->append(stream.frames[0]);
        (*recorder)->append(stream.frames[1]);
    }
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_FALSE(fs::exists(nowhere));
}
