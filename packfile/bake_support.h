#pragma once

// Small helpers for the formats' bakes: recognising one file under two spellings, and whether a
// number fits the field it is stored in.

#include <cstdint>
#include <limits>
#include <string>

namespace packfile {

// True when both paths name the same existing file, also when spelled apart
// ("./d/a.vpk" and "d/a.vpk", a relative and an absolute path, a link).
// False when either does not exist.
[[nodiscard]] bool isSameFile(const std::string& a, const std::string& b);

// True when value can be stored in an unsigned 32-bit field without loss.
[[nodiscard]] constexpr bool fitsIn32Bits(std::uint64_t value) {
    return value <= 0xFFFFFFFFull;
}

// True when value can be stored in a field of type Field without loss.
template <typename Field>
[[nodiscard]] constexpr bool fitsInField(std::uint64_t value) {
    return value <= static_cast<std::uint64_t>(std::numeric_limits<Field>::max());
}

} // namespace packfile

