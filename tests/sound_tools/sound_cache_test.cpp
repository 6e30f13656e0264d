/*
 * Tests the sound index builder, from its pure helpers up to the whole command run as a separate
 * program. The low-level cases build RIFF bytes with riffBytes, fmtPayload, cuePayload and
 * samplerPayload, pass them to packWaveFormat, ReadWaveInfo and findSoundRoot, and check each
 * decoded field. The command cases build sound trees, some with sox and lame, and run
 * build_sound_cache through runWispmoth or a shell. They compare the sound.cache bytes with
 * expectedCache and the printed lines with sorted blocks. Later cases cover how the index file is
 * replaced: the old contents stay on failure, attributes carry over, a symlink at a temporary name
 * is left alone, and no *_wisp_tmp file is left behind.
 */
#include "sound_tools/sound_cache.h"

#include "tests/sound_tools/wisp_test_support.h"
#include "tests/support/file_attributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace wisp_test;

namespace {

// Files in dir (not below it) whose names mark them as temporary files of the tools.
std::vector<std::string> temporaryFilesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) {
        std::string name = item.path().filename().string();
        // Symlinks and directories are not counted, so the link that the link test plants at a
        // temporary name, and expects to remain, is not taken for a leftover.
        if (name.ends_with("_wisp_tmp") && !fs::is_symlink(item.symlink_status()) && !item.is_directory())
            names.push_back(name);
    }
    return names;
}

TEST(PackWaveFormat, PacksAndCutsTheFmtFields)
{
    struct Case {
        std::uint16_t tag, channels;
        std::uint32_t rate;
        std::uint16_t bits;
        std::uint32_t expected;
        std::uint32_t bytesPerFrame;
    };
    // Each word keeps the rate from bit 14 up: 44100 << 14 = 0x2B110000, so 0x2B111941 leaves
    // 0x1941 in the low 14 bits for tag, channels and bits. The 0xFFFE row differs from the first
    // only there.
    const Case cases[] = {
        {1, 2, 44100, 16, 0x2B111941, 4},
        {1, 1, 22050, 8, 0x158892A1, 1},
        {1, 1, 11025, 16, 0x0AC454C1, 2},
        {1, 2, 48000, 8, 0x2EE01521, 2},
        {1, 2, 44100, 24, 0x2B111D61, 6},
        // 32 bits store 0 and one byte per frame; 4 channels store 0.
        {1, 2, 44100, 32, 0x2B111301, 1},
        {1, 4, 44100, 16, 0x2B111241, 1},
        // Only the rate's low 17 bits are kept: 192,000 = 0x2EE00.
        {1, 2, 192000, 16, (0x2EE00u & 0x1FFFF) << 14 | 0x1941, 4},
        {0xFFFE, 2, 44100, 16, 0x2B112941, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tag << "/" << c.channels << "/" << c.rate << "/" << c.bits);
        EXPECT_EQ(packWaveFormat(c.tag, c.channels, c.rate, c.bits), c.expected);
        // bytesPerFrameOf works from the packed word alone, so it is checked on the expected word
        // rather than on the inputs.
        EXPECT_EQ(bytesPerFrameOf(c.expected), c.bytesPerFrame);
    }
    // The MP3 word carries the rate the same way, 48000 << 14 = 0x2EE00000, with 2 in the low
    // bits. 44100 must give kDefaultMp3Format, the word a frameless MP3 is indexed with in the
    // tree test.
    EXPECT_EQ(packMp3Format(48000), 0x2EE00002u);
    EXPECT_EQ(packMp3Format(44100), kDefaultMp3Format);
}

// Builds a 28-byte cue payload: the count, then one cue point whose last field, at payload offset
// 24, is the sample offset that the reader takes as the loop start.
std::string cuePayload(std::uint32_t count, std::uint32_t sampleOffset)
{
    return u32le(count) + u32le(1) + u32le(0) + "data" + u32le(0) + u32le(0) + u32le(sampleOffset);
}

// Builds a 60-byte smpl payload: 36 header bytes with the loop count at offset 28, then one
// 24-byte loop with its type at 40 and its start at 44. Cutting it to 45 bytes therefore keeps
// only the start's low byte.
std::string samplerPayload(std::uint32_t loops, std::uint32_t loopType, std::uint32_t loopStart)
{
    std::string header = std::string(28, '\0') + u32le(loops) + u32le(0);
    return header + u32le(0) + u32le(loopType) + u32le(loopStart) + u32le(loopStart + 50) + u32le(0) + u32le(0);
}

// Chunk for 44100 Hz stereo 16-bit PCM, 4 bytes per frame. As the first chunk it fills bytes 12 to
// 35, so a data chunk right after it has its samples from offset 44.
const Chunk kFmt16Stereo{"fmt ", fmtPayload(1, 2, 44100, 16)};

// messages is the exact stdout the reader must print for the file; expected is only checked when
// usable is true.
struct WaveCase {
    const char* name;
    std::string bytes;
    bool usable;
    SoundCacheEntry expected;
    std::string messages;
};

// In the cut cases the chunk claims more bytes than the file holds, and the rest reads as zero.
// The cue's offset field at 24..27 holds only 0x07, giving loop 7. The smpl payload cut to 45
// bytes keeps only 0x02 of the start 0x0302, giving 2.
TEST(ReadWaveInfo, ReadsFormatDataAndLoopFromTheChunks)
{
    // Packed word for kFmt16Stereo, as checked in PackWaveFormat.
    const std::uint32_t f16 = 0x2B111941;
    // Offsets count the 12-byte RIFF header and each chunk's 8-byte header plus its padded
    // payload. With the odd chunk, 12 + 24 + (8 + 3 + 1) + 8 = 56, and 12 bytes at 4 per frame
    // give 3 frames. After 4060 junk bytes the fmt payload runs from 4088 to 4104, across 4096,
    // and data lands at 4112. A 16 + 1010 byte fmt passes 1024, leaving no fmt and no usable file.
    // Zero offset, size and frames mean no data chunk was taken.
    const WaveCase cases[] = {
        {"plain PCM", riffBytes({kFmt16Stereo, {"data", std::string(8, 'd')}}), true, {f16, 0, kNoLoop, 2, 44, 8}, ""},
        {"data before fmt is not seen", riffBytes({{"data", std::string(8, 'd')}, kFmt16Stereo}), true,
            {f16, 0, kNoLoop, 0, 0, 0}, ""},
        {"odd chunk before data is padded", riffBytes({kFmt16Stereo, {"odd ", "abc"}, {"data", std::string(12, 'd')}}),
            true, {f16, 0, kNoLoop, 3, 56, 12}, ""},
        {"smpl loop of type 0 overrides the cue",
            riffBytes({kFmt16Stereo, {"cue ", cuePayload(1, 100)}, {"smpl", samplerPayload(1, 0, 200)}}), true,
            {f16, 0, 200, 0, 0, 0}, ""},
        {"smpl loop of another type leaves the cue",
            riffBytes({kFmt16Stereo, {"cue ", cuePayload(1, 100)}, {"smpl", samplerPayload(1, 1, 200)}}), true,
            {f16, 0, 100, 0, 0, 0}, ""},
        {"smpl without loops", riffBytes({kFmt16Stereo, {"smpl", samplerPayload(0, 0, 200)}}), true,
            {f16, 0, kNoLoop, 0, 0, 0}, ""},
        {"a later cue overwrites", riffBytes({kFmt16Stereo, {"smpl", samplerPayload(1, 0, 200)}, {"cue ", cuePayload(1, 100)}}),
            true, {f16, 0, 100, 0, 0, 0}, ""},
        {"cue count 0", riffBytes({kFmt16Stereo, {"cue ", cuePayload(0, 100)}}), true, {f16, 0, kNoLoop, 0, 0, 0}, ""},
        {"cue count negative", riffBytes({kFmt16Stereo, {"cue ", cuePayload(0x80000000, 100)}}), true,
            {f16, 0, kNoLoop, 0, 0, 0}, ""},
        {"cue cut by the end of the file reads missing bytes as 0",
            riffBytes({kFmt16Stereo, {"cue ", u32le(1) + "0123456789abcdefghij" + "\x07", 28, false}}), true,
            {f16, 0, 7, 0, 0, 0}, ""},
        {"smpl cut by the end of the file reads missing bytes as 0",
            riffBytes({kFmt16Stereo, {"smpl", samplerPayload(1, 0, 0x0302).substr(0, 45), 60, false}}), true,
            {f16, 0, 2, 0, 0, 0}, ""},
        {"32-bit stereo counts one byte per frame", riffBytes({{"fmt ", fmtPayload(1, 2, 44100, 32)}, {"data", std::string(16, 'd')}}),
            true, {0x2B111301, 0, kNoLoop, 16, 44, 16}, ""},
        {"fmt with tag 0 is passed over",
            riffBytes({{"fmt ", fmtPayload(0, 1, 8000, 8)}, kFmt16Stereo, {"data", std::string(4, 'd')}}), true,
            {f16, 0, kNoLoop, 1, 68, 4}, ""},
        {"fmt over 1024 bytes is passed over",
            riffBytes({{"fmt ", fmtPayload(1, 1, 8000, 8) + std::string(1010, '\0')}, {"data", "dd"}}), false, {}, ""},
        {"short fmt leaves the missing fields 0", riffBytes({{"fmt ", u16le(1) + u16le(1)}}), true,
            {0x1000 | 1 << 9 | 1 << 7 | 1, 0, kNoLoop, 0, 0, 0}, ""},
        {"unsupported codec is still cached", riffBytes({{"fmt ", fmtPayload(2, 1, 22050, 4)}, {"data", "dd"}}), true,
            {0x1588A291, 0, kNoLoop, 2, 44, 2}, "Error: wave codec unsupported.\n"},
        {"tag 17 counts as supported", riffBytes({{"fmt ", fmtPayload(17, 1, 22050, 4)}}), true,
            {0x15889291, 0, kNoLoop, 0, 0, 0}, ""},
        {"sentence chunk is named", riffBytes({kFmt16Stereo, {"VDAT", "words"}}), true, {f16, 0, kNoLoop, 0, 0, 0},
            "Error: File has sentence, this feature is not currently supported!\n"},
        {"huge chunk hides the data", riffBytes({kFmt16Stereo, {"big ", "", 0xFFFFFFF0}, {"data", "dddd"}}), true,
            {f16, 0, kNoLoop, 0, 0, 0}, ""},
        // The reader holds 4 KiB of a file at a time: reads across and beyond that window.
        {"fmt payload across the first 4 KiB", riffBytes({{"junk", std::string(4060, 'j')}, kFmt16Stereo,
            {"data", std::string(8, 'd')}}), true, {f16, 0, kNoLoop, 2, 4112, 8}, ""},
        {"cue after 10 KiB of samples", riffBytes({kFmt16Stereo, {"data", std::string(10000, 'd')},
            {"cue ", cuePayload(1, 100)}}), true, {f16, 0, 100, 2500, 44, 10000}, ""},
        {"smpl cut by the end of the file after 5 KiB of samples",
            riffBytes({kFmt16Stereo, {"data", std::string(5000, 'd')},
                {"smpl", samplerPayload(1, 0, 0x0302).substr(0, 45), 60, false}}), true,
            {f16, 0, 2, 1250, 44, 5000}, ""},
        {"no fmt", riffBytes({{"data", "dddd"}}), false, {}, ""},
        {"header only", "RIFF" + u32le(4) + "WAVE", false, {}, ""},
        {"truncated header", "RIFF" + u32le(4), false, {}, ""},
    };
    TempDir dir;
    for (const WaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses one file name, so each write replaces the bytes of the case before.
        writeFile(dir / "case.wav", c.bytes);
        SoundCacheEntry entry;
        testing::internal::CaptureStdout();
        bool usable = ReadWaveInfo(dir / "case.wav", entry);
        // The reader prints through stdio; the flush moves its buffered text to the captured
        // descriptor before the capture is read.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.messages);
        // ASSERT ends the whole test, not only this case, when the verdict is wrong.
        ASSERT_EQ(usable, c.usable);
        if (!usable)
            continue;
        EXPECT_EQ(entry.format, c.expected.format);
        // No case sets flags, so every usable entry must leave them 0.
        EXPECT_EQ(entry.flags, 0);
        EXPECT_EQ(entry.loopStart, c.expected.loopStart);
        EXPECT_EQ(entry.sampleFrames, c.expected.sampleFrames);
        EXPECT_EQ(entry.dataOffset, c.expected.dataOffset);
        EXPECT_EQ(entry.dataSize, c.expected.dataSize);
    }
}

// Only a component spelled exactly "sound" counts: "Sound" and "sounds" give no root. With two
// such components, the path is cut after the first.
TEST(FindSoundRoot, CutsAfterTheFirstComponentNamedSound)
{
    EXPECT_EQ(findSoundRoot("/game/sound/ui/beeps"), fs::path("/game/sound"));
    EXPECT_EQ(findSoundRoot("/game/sound/sound/x"), fs::path("/game/sound"));
    EXPECT_EQ(findSoundRoot("/game/sound"), fs::path("/game/sound"));
    EXPECT_EQ(findSoundRoot("/game/sound/"), fs::path("/game/sound"));
    EXPECT_EQ(findSoundRoot("/data/Sound"), std::nullopt);
    EXPECT_EQ(findSoundRoot("/data/sounds/x"), std::nullopt);
}

// ---- The whole command, through the built program ----

struct ExpectedRecord {
    std::string key;
    // key is relative to the sound root; expectedCache puts "sound/" before it.
    std::uint32_t fileSize, format, dataOffset, dataSize, loopStart, sampleFrames;
};

// Lays records out as the index file describes them, in the order given.
std::string expectedCache(const std::vector<ExpectedRecord>& records)
{
    // The header is four 32-bit words: 2, 3, 0 and the record count.
    std::string out = u32le(2) + u32le(3) + u32le(0) + u32le(static_cast<std::uint32_t>(records.size()));
    for (const ExpectedRecord& r : records) {
        std::string name = "sound/" + r.key;
        // The length word is name.size() + 26: the name's zero (1), file size and format (8), a
        // one-byte zero flags field (1), then data offset, data size, loop start and frames (16).
        // "sound/a.wav" gives 11 + 26 = 37.
        out += u32le(static_cast<std::uint32_t>(name.size() + 26)) + name + '\0' + u32le(r.fileSize) + u32le(r.format)
            + '\0' + u32le(r.dataOffset) + u32le(r.dataSize) + u32le(r.loopStart) + u32le(r.sampleFrames);
    }
    return out;
}

// The output as blocks: a file's line with the message lines that follow it, sorted,
// since the walk order of a directory is not fixed.
std::vector<std::string> outputBlocks(const std::string& out)
{
    std::vector<std::string> blocks;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A message is printed after its file's line, so it joins the latest block; a message
        // before any file line starts a block of its own.
        bool message = line.starts_with("Error: ") || line.starts_with("Not a RIFF File [");
        if (message && !blocks.empty())
            blocks.back() += " | " + line;
        else
            blocks.push_back(line);
    }
    // Sorting removes the walk order from the comparison but keeps each message with its file.
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

std::uint32_t fileSizeOf(const fs::path& path)
{
    // The index stores sizes in 32 bits, so the expected value is narrowed the same way.
    return static_cast<std::uint32_t>(fs::file_size(path));
}

TEST(BuildSoundCache, IndexesATreeOfToolMadeAndHandBuiltFiles)
{
    TempDir dir;
    // The command is given sound/sub, yet the root found is sound. Files above sub are therefore
    // indexed, with keys relative to sound.
    const fs::path sound = dir / "game" / "sound";
    fs::create_directories(sound / "sub");
    fs::create_directories(sound / "music");
    struct SoxWave {
        std::string key;
        int rate, channels, bits;
        std::uint32_t format, bytesPerFrame;
    };
    const SoxWave soxWaves[] = {
        {"s16_stereo_44k.wav", 44100, 2, 16, 0x2B111941, 4},
        {"s8_mono_22k.wav", 22050, 1, 8, 0x158892A1, 1},
        {"sub/s16_mono_11k.wav", 11025, 1, 16, 0x0AC454C1, 2},
        {"sub/s8_stereo_48k.wav", 48000, 2, 8, 0x2EE01521, 2},
    };
    for (const SoxWave& w : soxWaves) {
        // "60s" asks sox for 60 samples, so each file holds 60 frames, with data as its last
        // chunk.
        runTool("sox -r " + std::to_string(w.rate) + " -n -c " + std::to_string(w.channels) + " -b "
                + std::to_string(w.bits) + " " + shellQuote((sound / w.key).string()) + " synth 60s sine 440",
            dir.path());
    }
    // Two MP3 files at 48000 and 22050 Hz check that the format word takes the rate of the encoded
    // stream.
    runTool("sox -r 48000 -n -c 1 -b 16 tone48.wav synth 0.1 sine 440 && lame --silent tone48.wav "
            + shellQuote((sound / "music" / "tone48.mp3").string()),
        dir.path());
    runTool("sox -r 22050 -n -c 1 -b 16 tone22.wav synth 0.1 sine 440 && lame --silent tone22.wav "
            + shellQuote((sound / "music" / "tone22.mp3").string()),
        dir.path());

    writeFile(sound / "A.wav", riffBytes({{"fmt ", fmtPayload(1, 1, 8000, 8)}, {"data", "abcd"}}));
    // 17 bytes with no MP3 frame: it is indexed with the default MP3 word and the whole file as
    // data.
    writeFile(sound / "a" / "c.mp3", "no frames in here");
    // Puts cue, an odd-sized chunk, smpl and VDAT before data. The smpl loop start 200 wins over
    // the cue's 100, and the VDAT chunk prints the sentence message.
    writeFile(sound / "b.wav",
        riffBytes({kFmt16Stereo, {"cue ", cuePayload(1, 100)}, {"odd ", "xyz"}, {"smpl", samplerPayload(1, 0, 200)},
            {"VDAT", "said"}, {"data", std::string(10, 'd')}}));
    // Not RIFF: the file gets a line and a message but no record.
    writeFile(sound / "broken.wav", "definitely not riff");
    // A chunk size of 0xFFFFFFF8 jumps past the end of the file, so the record keeps the format
    // and has no data.
    writeFile(sound / "hostile" / "huge.wav", riffBytes({kFmt16Stereo, {"big ", "", 0xFFFFFFF8}, {"data", "dddd"}}));
    // Header cut short: the file gets a line, with no message and no record.
    writeFile(sound / "hostile" / "short.wav", "RIFF" + u32le(100));
    // A data size far beyond the file is recorded as declared, with 0x0FFFFFFF / 4 frames.
    writeFile(sound / "hostile" / "past_end.wav", riffBytes({kFmt16Stereo, {"data", "dd", 0x0FFFFFFF}}));
    // Not indexed: the type is decided by exactly ".wav" or ".mp3" at the end of a file name.
    writeFile(sound / "X.WAV", riffBytes({kFmt16Stereo}));
    writeFile(sound / "notes.txt", "text");
    writeFile(sound / "old.wav.bak", riffBytes({kFmt16Stereo}));
    // A directory ending in .wav is not a file and gets no line.
    fs::create_directories(sound / "folder.wav");

    RunResult run = runWispmoth({"build_sound_cache", (sound / "sub").string()}, dir.path(), dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // Every indexed or refused file prints its key. Only b.wav and broken.wav carry a message.
    const std::vector<std::string> expectedBlocks = [&] {
        std::vector<std::string> blocks = {"A.wav", "a/c.mp3",
            "b.wav | Error: File has sentence, this feature is not currently supported!",
            "broken.wav | Not a RIFF File [" + (sound / "broken.wav").string() + "]", "hostile/huge.wav",
            "hostile/past_end.wav", "hostile/short.wav", "music/tone22.mp3", "music/tone48.mp3", "s16_stereo_44k.wav",
            "s8_mono_22k.wav", "sub/s16_mono_11k.wav", "sub/s8_stereo_48k.wav"};
        std::sort(blocks.begin(), blocks.end());
        return blocks;
    }();
    EXPECT_EQ(outputBlocks(run.out), expectedBlocks);

    // Data is the last chunk in these files, so its offset is the file size minus the bytes of 60
    // frames.
    auto soxRecord = [&](const SoxWave& w) {
        std::uint32_t dataSize = 60 * w.bytesPerFrame;
        std::uint32_t fileSize = fileSizeOf(sound / w.key);
        return ExpectedRecord{w.key, fileSize, w.format, fileSize - dataSize, dataSize, kNoLoop, 60};
    };
    // Checked independently of our reader: the sample count as sox reports it.
    EXPECT_EQ(runTool("soxi -s " + shellQuote((sound / "sub/s8_stereo_48k.wav").string()), dir.path()), "60\n");

    // MP3 records span the whole file from offset 0, with loop start 0 rather than kNoLoop and a
    // frame count of 0.
    const std::uint32_t mp3Size48 = fileSizeOf(sound / "music" / "tone48.mp3");
    const std::uint32_t mp3Size22 = fileSizeOf(sound / "music" / "tone22.mp3");
    // The cache is compared whole, so records appear in byte order of key, upper case first
    // ("A.wav" before "a/c.mp3"), whatever the walk order. b.wav's offset is header 12, fmt 24,
    // cue 36, odd 8 + 3 + 1, smpl 8 + 60, VDAT 12 and data header 8; its 10 bytes give 2 whole
    // frames. broken.wav and short.wav have no record, leaving eleven.
    const std::vector<ExpectedRecord> records = {
        {"A.wav", fileSizeOf(sound / "A.wav"), 0x07D012A1, 44, 4, kNoLoop, 4},
        {"a/c.mp3", 17, kDefaultMp3Format, 0, 17, 0, 0},
        {"b.wav", fileSizeOf(sound / "b.wav"), 0x2B111941, 12 + 24 + 36 + 12 + 68 + 12 + 8, 10, 200, 2},
        {"hostile/huge.wav", fileSizeOf(sound / "hostile/huge.wav"), 0x2B111941, 0, 0, kNoLoop, 0},
        {"hostile/past_end.wav", fileSizeOf(sound / "hostile/past_end.wav"), 0x2B111941, 44, 0x0FFFFFFF, kNoLoop,
            0x0FFFFFFF / 4},
        {"music/tone22.mp3", mp3Size22, 0x15888002, 0, mp3Size22, 0, 0},
        {"music/tone48.mp3", mp3Size48, 0x2EE00002, 0, mp3Size48, 0, 0},
        soxRecord(soxWaves[0]),
        soxRecord(soxWaves[1]),
        soxRecord(soxWaves[2]),
        soxRecord(soxWaves[3]),
    };
    EXPECT_EQ(readFile(sound / "sound.cache"), expectedCache(records));
    // The index is written through a temporary file, which must be gone after a successful run.
    EXPECT_TRUE(temporaryFilesIn(sound).empty());
}

TEST(BuildSoundCache, WritesTheRecordLayoutByteForByte)
{
    TempDir dir;
    writeFile(dir / "sound" / "a.wav", riffBytes({{"fmt ", fmtPayload(1, 1, 22050, 8)}, {"data", "abc"}}));
    // No argument is given, so the root comes from the working directory, here the sound directory
    // itself.
    RunResult run = runWispmoth({"build_sound_cache"}, dir / "sound", dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "a.wav\n");
    // The file size 48 is the 12-byte header, 24 for fmt, 8 + 3 for data and one pad byte. Data
    // starts at 12 + 24 + 8 = 44, and 3 one-byte mono 8-bit frames give 3 frames.
    const unsigned char expected[] = {
        2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, // header, one entry
        37, 0, 0, 0, 's', 'o', 'u', 'n', 'd', '/', 'a', '.', 'w', 'a', 'v', 0, // L = 11 + 26, name, zero
        48, 0, 0, 0, // file size: 44 + 3 + pad
        0xA1, 0x92, 0x88, 0x15, // format
        0, // flags
        44, 0, 0, 0, 3, 0, 0, 0, // data offset and size
        0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, // no loop, 3 frames
    };
    EXPECT_EQ(readFile(dir / "sound" / "sound.cache"), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(BuildSoundCache, StartsAtTheSoundRootAboveTheWorkingDirectory)
{
    TempDir dir;
    writeFile(dir / "game" / "sound" / "ui" / "beeps" / "x.wav", riffBytes({kFmt16Stereo}));
    writeFile(dir / "game" / "sound" / "y.wav", riffBytes({kFmt16Stereo}));
    writeFile(dir / "game" / "other.wav", riffBytes({kFmt16Stereo}));
    // The mixed-case command word must still match. The root is the sound directory above the
    // working directory, so y.wav is included and game/other.wav is not.
    RunResult run = runWispmoth({"Build_Sound_Cache"}, dir / "game" / "sound" / "ui" / "beeps", dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(outputBlocks(run.out), (std::vector<std::string>{"ui/beeps/x.wav", "y.wav"}));
    std::string cache = readFile(dir / "game" / "sound" / "sound.cache");
    // Bytes 12..15 hold the record count: two files.
    EXPECT_EQ(cache.substr(12, 4), u32le(2));
    EXPECT_NE(cache.find("sound/ui/beeps/x.wav"), std::string::npos);
}

TEST(BuildSoundCache, RefusesAPathWithoutASoundComponent)
{
    TempDir dir;
    writeFile(dir / "data" / "Sound" / "a.wav", riffBytes({kFmt16Stereo}));
    writeFile(dir / "x" / "sound" / "a.wav", riffBytes({kFmt16Stereo}));
    fs::create_directories(dir / "x" / "y");
    // "Sound" differs in case, "x/sound/../y" comes down to x/y, which has no sound component, and
    // "data" has none at all. Each must exit 255 with no output and write no index.
    for (const std::string& given : {std::string("data/Sound"), std::string("x/sound/../y"), std::string("data")}) {
        SCOPED_TRACE(given);
        RunResult run = runWispmoth({"build_sound_cache", given}, dir.path(), dir.path());
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(fs::exists(dir / "data" / "Sound" / "sound.cache"));
    EXPECT_FALSE(fs::exists(dir / "x" / "sound" / "sound.cache"));
}

TEST(BuildSoundCache, KeepsTheOldIndexWhenNothingIsFoundOrTheWriteFails)
{
    TempDir dir;
    const fs::path sound = dir / "sound";
    writeFile(sound / "sound.cache", "old index");
    writeFile(sound / "readme.txt", "no sounds");

    // With no wave or MP3 file found, the run exits 0 and the old index stays as it was.
    RunResult empty = runWispmoth({"build_sound_cache", sound.string()}, dir.path(), dir.path());
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(readFile(sound / "sound.cache"), "old index");

    // Sixteen long names: the index outgrows a 512-byte file size limit, the listing does not.
    for (int i = 0; i < 16; ++i)
        writeFile(sound / std::string("long_file_name_").append(std::to_string(i)).append(".wav"), riffBytes({kFmt16Stereo}));
    // Ignoring SIGXFSZ makes a write past the limit fail instead of killing the process, so the
    // command itself must report the failure.
    RunResult blocked = runShell("trap '' XFSZ; ulimit -f 1; " + shellQuote(wispmothProgram().string())
            + " build_sound_cache " + shellQuote(sound.string()),
        dir.path(), dir.path());
    EXPECT_EQ(blocked.exitCode, 255);
    EXPECT_TRUE(blocked.err.starts_with("Error: cannot write " + (sound / "sound.cache").string() + ": ")) << blocked.err;
    // Exactly one error line.
    EXPECT_EQ(std::count(blocked.err.begin(), blocked.err.end(), '\n'), 1);
    EXPECT_EQ(readFile(sound / "sound.cache"), "old index");
    EXPECT_TRUE(temporaryFilesIn(sound).empty());
}

// A sound.cache written again is a new file renamed over the old one: it keeps the old file's mode
// and, where the runner may set them (root), its owner and group. One written where none stood
// gets the mode a plain new file gets there.
TEST(BuildSoundCache, ARewrittenIndexKeepsTheModeAndOwnerOfTheOldOne)
{
    // Each case gives the old index a mode, and for root-only cases an owner and group, and
    // expects the rewritten index to carry the same attributes.
    for (const test_support::ReplacedFileCase& c : test_support::replacedFileCases()) {
        if (c.needsRoot && !test_support::runsAsRoot())
            continue; // only root gives files away
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path sound = dir / "sound";
        writeFile(sound / "a.wav", riffBytes({kFmt16Stereo}));
        writeFile(sound / "sound.cache", "old index");
        test_support::giveAttributes(sound / "sound.cache", c.given);

        RunResult run = runWispmoth({"build_sound_cache", sound.string()}, dir.path(), dir.path());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(readFile(sound / "sound.cache"), "old index");
        EXPECT_EQ(test_support::attributesOf(sound / "sound.cache"), c.given);
    }

    TempDir dir;
    const fs::path sound = dir / "sound";
    writeFile(sound / "a.wav", riffBytes({kFmt16Stereo}));
    RunResult run = runWispmoth({"build_sound_cache", sound.string()}, dir.path(), dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // With no old index, the new file must get the runner's owner and the mode a new file gets in
    // that directory.
    EXPECT_EQ(test_support::attributesOf(sound / "sound.cache"),
        test_support::runnersWith(test_support::defaultNewFileMode(sound)));
}

TEST(BuildSoundCache, AFailedRenameLeavesNoTemporaryFile)
{
    TempDir dir;
    const fs::path sound = dir / "sound";
    writeFile(sound / "a.wav", riffBytes({kFmt16Stereo}));
    // A non-empty directory at sound.cache makes the final rename fail. The run must exit 255 with
    // one message, remove its temporary file and leave the directory's content.
    writeFile(sound / "sound.cache" / "in the way", "x");
    RunResult run = runWispmoth({"build_sound_cache", sound.string()}, dir.path(), dir.path());
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_TRUE(run.err.starts_with("Error: cannot write ")) << run.err;
    EXPECT_TRUE(temporaryFilesIn(sound).empty());
    EXPECT_EQ(readFile(sound / "sound.cache" / "in the way"), "x");
}

// A link at the old fixed temporary name, as a copied or unpacked sound tree may bring along:
// what it points at stays as it was and the index is written as a real file.
TEST(BuildSoundCache, ALinkAtATemporaryNameIsNotWrittenThrough)
{
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file elsewhere");
        TempDir dir;
        const fs::path sound = dir / "sound";
        writeFile(sound / "a.wav", riffBytes({kFmt16Stereo}));
        writeFile(dir / "elsewhere" / "victim", "not to be written");
        const fs::path linkTarget = dir / "elsewhere" / (dangling ? "created_through_the_link" : "victim");
        // The link sits at sound.cache_wisp_tmp. Writing through it would change the victim or
        // create the dangling target.
        fs::create_symlink(linkTarget, sound / "sound.cache_wisp_tmp");

        RunResult run = runWispmoth({"build_sound_cache", sound.string()}, dir.path(), dir.path());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(readFile(dir / "elsewhere" / "victim"), "not to be written");
        EXPECT_FALSE(fs::exists(dir / "elsewhere" / "created_through_the_link"));
        // The run neither follows nor removes the link. temporaryFilesIn skips symlinks, so the
        // leftover check below still passes.
        EXPECT_TRUE(fs::is_symlink(sound / "sound.cache_wisp_tmp"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sound / "sound.cache")));
        EXPECT_NE(readFile(sound / "sound.cache").find("sound/a.wav"), std::string::npos);
        EXPECT_TRUE(temporaryFilesIn(sound).empty());
    }
}

// Two runs on one tree at once each write their own temporary file: both succeed and the
// index is whole.
TEST(BuildSoundCache, TwoRunsAtOnceBothSucceed)
{
    TempDir dir;
    const fs::path sound = dir / "sound";
    for (int i = 0; i < 40; ++i)
        writeFile(sound / std::string("s").append(std::to_string(i)).append(".wav"), riffBytes({kFmt16Stereo}));
    // A single run first gives the bytes both racing runs must reproduce.
    ASSERT_EQ(runWispmoth({"build_sound_cache", sound.string()}, dir.path(), dir.path()).exitCode, 0);
    const std::string expected = readFile(sound / "sound.cache");

    const std::string program = shellQuote(wispmothProgram().string()) + " build_sound_cache " + shellQuote(sound.string());
    // A failing run prints its exit status, so empty stdout means both runs succeeded.
    const std::string one = "(" + program + " >/dev/null 2>&1 || echo \"a run failed: $?\")";
    // 25 rounds repeat the race. After each round the index must equal the single-run result byte
    // for byte.
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        RunResult both = runShell(one + " & " + one + " & wait", dir.path(), dir.path());
        EXPECT_EQ(both.out, "");
        EXPECT_EQ(readFile(sound / "sound.cache"), expected);
    }
    EXPECT_TRUE(temporaryFilesIn(sound).empty());
}

TEST(BuildSoundCache, AFilesystemErrorEndsWithOneLineAndMinusOne)
{
    TempDir dir;
    // The parent of the sound component does not exist, so the run fails on the filesystem rather
    // than being refused. Its one error line must name the path.
    RunResult run = runWispmoth({"build_sound_cache", (dir / "missing" / "sound").string()}, dir.path(), dir.path());
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find("missing/sound"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

} // namespace
