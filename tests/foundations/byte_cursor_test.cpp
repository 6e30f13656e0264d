/*
 * Runs ByteCursor through the shared cases every bounded reader must pass, then checks that view
 * returns pointers into the caller's buffer and that huge claimed lengths are cut to the bytes
 * actually present.
 */
#include <gtest/gtest.h>

#include "foundations/byte_cursor.h"
#include "tests/support/allocation_cap.h"
#include "tests/support/bounded_reader_cases.h"

namespace {

using pack_test::Bytes;
using pack_test::bytesOf;

TEST(ByteCursor, ReadsLikeEveryBoundedReader) {
    for (const auto& c : reader_cases::cases()) {
        SCOPED_TRACE(c.name);
        ByteCursor in(c.bytes);
        c.check(in);
    }
}

TEST(ByteCursor, ViewsTheBytesWithoutCopying) {
    const Bytes data = bytesOf("headbody");
    ByteCursor in(data);
    const auto head = in.view(4);
    EXPECT_EQ(head.data(), data.data());
    EXPECT_EQ(head.size(), 4u);
    EXPECT_EQ(in.rest().size(), 4u);
    // A view longer than what remains is cut to the 4 bytes left and still moves the cursor past
    // the end.
    EXPECT_EQ(in.view(100).size(), 4u);
    EXPECT_TRUE(in.pastEnd());
    EXPECT_TRUE(in.rest().empty());
}

TEST(ByteCursor, ClaimedSizesAllocateNothingBeyondTheData) {
    const Bytes data(64, std::byte{'x'});
    // The calls below claim lengths up to the largest 64-bit value; the test passes only if no
    // allocation is refused under this 4096-byte cap and each result holds just the 64 bytes
    // present.
    allocation_cap::Scope cap(4096);
    ByteCursor in(data);
    EXPECT_EQ(in.bytes(0xFFFFFFFFFFFFFFFFull).size(), 64u);
    in.seek(0);
    EXPECT_EQ(in.fixedText(0xFFFFFFFF).size(), 64u);
    in.seek(0);
    EXPECT_EQ(in.text(0xFFFFFFFF).size(), 64u);
    EXPECT_FALSE(cap.anyRefused());
}

} // namespace
