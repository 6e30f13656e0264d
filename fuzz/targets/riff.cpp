// RIFF reading of the sound tools: the WAV facts of the sound.cache index, the sentence
// chunk, and moving a sentence chunk from one WAV into another (the input plays source
// and destination in turn).

#include "fuzz/fuzz_target.h"
#include "sound_tools/sentence_copy.h"
#include "sound_tools/sound_cache.h"

namespace {

namespace fs = std::filesystem;

// Writes a RIFF chunk: id, payload length, payload, and one pad byte when the length is odd, which
// the length does not count. "PLAYSOUND x" takes 4 + 4 + 11 + 1 = 20 bytes.
fuzz::Bytes chunk(std::string_view id, std::string_view payload) {
    fuzz::ByteBuilder w;
    w.raw(id).u32(static_cast<std::uint32_t>(payload.size())).raw(payload);
    if (payload.size() % 2 != 0) {
        w.u8(0);
    }
    return w.bytes;
}

// The RIFF size counts "WAVE" and all chunks, but not the 8 bytes of the "RIFF" id and the size
// field itself.
fuzz::Bytes wave(const std::vector<fuzz::Bytes>& chunks) {
    fuzz::ByteBuilder body;
    body.raw("WAVE");
    for (const auto& c : chunks) {
        body.raw(c);
    }
    fuzz::ByteBuilder w;
    w.raw("RIFF").u32(static_cast<std::uint32_t>(body.bytes.size())).raw(body.bytes);
    return w.bytes;
}

std::string formatPayload() {
    fuzz::ByteBuilder fmt;
    // PCM format 1, one channel, 22050 Hz, 44100 bytes per second, 2-byte blocks and 16 bits per
    // sample.
    fmt.u16(1).u16(1).u32(22050).u32(44100).u16(2).u16(16);
    return std::string(reinterpret_cast<const char*>(fmt.bytes.data()), fmt.bytes.size());
}

const fuzz::Bytes& sentenceWave() {
    // Built once and then reused; it is the only fixed wave that carries a "VDAT" sentence chunk.
    static const fuzz::Bytes bytes =
        wave({chunk("fmt ", formatPayload()), chunk("data", std::string(6, '\x10')), chunk("VDAT", "PLAYSOUND x")});
    return bytes;
}

const fuzz::Bytes& plainWave() {
    static const fuzz::Bytes bytes = wave({chunk("fmt ", formatPayload()), chunk("data", "abcd")});
    return bytes;
}

// A refused move leaves the destination byte for byte; a done one leaves the sentence in it.
void checkTransplant(const fs::path& source, const fs::path& destination, const fuzz::Bytes& destinationBytes) {
    // The expected sentence is read from the source before the move, so it can be compared with
    // what the destination holds afterwards.
    const auto sentence = ReadSentenceChunk(source.string());
    // The destination is rewritten before every check, so a refused move can be compared byte for
    // byte with known contents.
    fuzz::writeWholeFile(destination, destinationBytes);
    if (TransplantSentenceData(source, destination)) {
        fuzz::require(ReadSentenceChunk(destination.string()) == sentence, "the moved sentence reads back");
    } else {
        fuzz::require(fuzz::readWholeFile(destination) == destinationBytes, "a refused move leaves the file as it was");
    }
}

void checkOneInput(std::span<const std::byte> input) {
    const fs::path inputPath = fuzz::scratchDirectory() / "input.wav";
    const fs::path otherPath = fuzz::scratchDirectory() / "other.wav";
    fuzz::writeWholeFile(inputPath, input);

    // Neither the result nor the entry is checked; the read only has to complete on any input.
    SoundCacheEntry entry;
    (void)ReadWaveInfo(inputPath, entry);
    fuzz::require(ReadSentenceChunk(inputPath.string()).size() <= input.size(), "a sentence fits in its file");

    // First the input is the source, moved into a plain wave that has no sentence.
    checkTransplant(inputPath, otherPath, plainWave());
    // otherPath is rewritten because the first check may have changed it, and now it serves as the
    // source that has a sentence.
    fuzz::writeWholeFile(otherPath, sentenceWave());
    // Then the input is the destination; checkTransplant writes the input bytes back to inputPath
    // before the move.
    checkTransplant(otherPath, inputPath, fuzz::Bytes(input.begin(), input.end()));
}

std::vector<fuzz::Seed> makeSeeds() {
    fuzz::ByteBuilder cue;
    // A cue chunk with one point whose fields are 1, 0, "data", 0, 0 and 77.
    cue.u32(1).u32(1).u32(0).raw("data").u32(0).u32(0).u32(77);
    fuzz::ByteBuilder sampler;
    // The sampler payload is seven zero fields followed by nine more, 64 bytes in all.
    for (int i = 0; i < 7; ++i) {
        sampler.u32(0);
    }
    sampler.u32(1).u32(0).u32(0).u32(0).u32(0).u32(55).u32(99).u32(0).u32(0);
    const auto text = [](const fuzz::ByteBuilder& b) {
        return std::string(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
    };
    // The "loops" seed places cue and sampler chunks before the data chunk.
    return {
        {"sentence", sentenceWave()},
        {"plain", plainWave()},
        {"loops", wave({chunk("fmt ", formatPayload()), chunk("cue ", text(cue)), chunk("smpl", text(sampler)),
                        chunk("data", "abc")})},
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t{checkOneInput, makeSeeds};
    return t;
}
