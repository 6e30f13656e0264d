/*
 * Checks whether two paths reach one file; any filesystem error, a missing path included, gives
 * false.
 */
#include "packfile/bake_support.h"

#include <filesystem>
#include <system_error>

namespace packfile {

bool isSameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

} // namespace packfile
