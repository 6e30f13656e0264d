#pragma once

// Hand-built pack fixtures: a little-endian byte builder with the field kinds the flat formats
// use (64-bit values, fixed-width names), and a scratch-directory test that writes a fixture
// into a file of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/packfile/pack_test_helpers.h"

namespace support {

using namespace pack_test;

class Builder : public pack_test::ByteBuilder {
public:
    Builder& u8(std::uint8_t v) { return chain(ByteBuilder::u8(v)); }
    Builder& u16(std::uint16_t v) { return chain(ByteBuilder::u16(v)); }
    Builder& u32(std::uint32_t v) { return chain(ByteBuilder::u32(v)); }
    Builder& u64(std::uint64_t v) {
        ByteBuilder::u32(static_cast<std::uint32_t>(v));
        return chain(ByteBuilder::u32(static_cast<std::uint32_t>(v >> 32)));
    }
    // The characters and a NUL.
    Builder& text(std::string_view s) { return chain(ByteBuilder::text(s)); }
    Builder& raw(const Bytes& b) { return chain(ByteBuilder::raw(b)); }
    // The characters alone.
    Builder& raw(std::string_view s) { return chain(ByteBuilder::raw(bytesOf(s))); }
    // Exactly width bytes: the characters, then NULs (none when the text fills the field).
    Builder& fixedText(std::string_view s, std::size_t width) {
        Bytes field = bytesOf(s);
        field.resize(width, std::byte{0});
        return chain(ByteBuilder::raw(field));
    }

private:
    Builder& chain(ByteBuilder&) { return *this; }
};

class PackFixtureTest : public pack_test::ScratchDirTest {
protected:
    // Writes the bytes to a file of that name in the scratch directory; its path.
    std::string writeFileIn(std::string_view name, const Bytes& bytes) {
        writeFile(root / name, bytes);
        return pathIn(name);
    }
};

} // namespace support
