#pragma once

// What one fuzz program is made of. Every file in fuzz/targets/ defines fuzz::target() and
// nothing else; fuzz_main.cpp supplies the libFuzzer entry points around it.
//
//   const fuzz::Target& fuzz::target() {
//       static const fuzz::Target t{checkOneInput, makeSeeds};
//       return t;
//   }
//
// A pack format needs even less: see packTarget() in pack_target.h.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::byte>;

// One input of the seed corpus, written under its name by make_corpus.sh.
struct Seed {
    std::string name;
    Bytes bytes;
};

struct Target {
    // Runs the code under test on one input and checks what must hold; a broken rule
    // ends the process through fail().
    std::function<void(std::span<const std::byte> input)> checkOneInput;
    // A few small, valid inputs to start a campaign from (may be empty).
    std::function<std::vector<Seed>()> makeSeeds;
};

const Target& target();

// Reports the broken rule (with the detail, say an entry path) and aborts, so that the
// fuzzer keeps the input as a finding.
[[noreturn]] void fail(std::string_view rule, std::string_view detail = {});
inline void require(bool holds, std::string_view rule, std::string_view detail = {}) {
    if (!holds) {
        fail(rule, detail);
    }
}

// A directory of this process only, created on first use and removed at exit; on a
// memory file system where there is one, since every input is written to disk.
const std::filesystem::path& scratchDirectory();

// Writes bytes to the file, replacing it; aborts when that fails (a fault of the machine,
// not of the input).
void writeWholeFile(const std::filesystem::path& path, std::span<const std::byte> bytes);
Bytes readWholeFile(const std::filesystem::path& path);

Bytes bytesOf(std::string_view text);

// Little-endian byte building for hand-made seeds.
struct ByteBuilder {
    Bytes bytes;
    ByteBuilder& raw(std::string_view text);
    ByteBuilder& raw(std::span<const std::byte> data);
    ByteBuilder& text(std::string_view text);  // with its terminating NUL
    ByteBuilder& u8(std::uint8_t value) { return le(value, 1); }
    ByteBuilder& u16(std::uint16_t value) { return le(value, 2); }
    ByteBuilder& u32(std::uint32_t value) { return le(value, 4); }
    ByteBuilder& u64(std::uint64_t value) { return le(value, 8); }
    ByteBuilder& le(std::uint64_t value, int width);
};

}  // namespace fuzz
