// A row's numbers are held in 8 bytes each: they must read, compare and convert exactly as the
// std::optional<std::int64_t> they stand for, for every value a row may hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "state/entry_row.h"

namespace tolvrane {
namespace {

// Each case is turned into a StoredNumber and read back through has_value, the bool conversion,
// conversion to std::optional, value_or and dereference. Each is then compared with every case,
// both as a StoredNumber and as a bare optional, so equality follows optional's own rule: none
// equals only none.
TEST(StoredNumber, ReadsComparesAndConvertsAsTheOptionalItStandsFor) {
  // None, zero, small values of both signs, a nine-digit value and the two int64 extremes listed
  // here (the maximum and the minimum plus one).
  const std::optional<std::int64_t> cases[] = {std::nullopt,
                                               0,
                                               -1,
                                               1,
                                               999999999,
                                               std::numeric_limits<std::int64_t>::max(),
                                               std::numeric_limits<std::int64_t>::min() + 1};
  for (const auto& expected : cases) {
    // SCOPED_TRACE labels any failure with the case's value, or with "none" for nullopt.
    SCOPED_TRACE(expected ? std::to_string(*expected) : "none");
    const StoredNumber n = expected;
    EXPECT_EQ(n.has_value(), expected.has_value());
    EXPECT_EQ(static_cast<bool>(n), expected.has_value());
    EXPECT_EQ(static_cast<std::optional<std::int64_t>>(n), expected);
    EXPECT_EQ(n.value_or(42), expected.value_or(42));
    if (expected) {
      EXPECT_EQ(*n, *expected);
    }
    for (const auto& other : cases) {
      EXPECT_EQ(n == StoredNumber(other), expected == other);
      EXPECT_EQ(n == other, expected == other);
    }
  }
}

// An EntryRow field accepts what an optional accepts: a plain integer, nullopt, another optional,
// emplace and reset. Calling value() on an empty field throws std::bad_optional_access, as an
// optional would.
TEST(StoredNumber, TakesWhatAnOptionalTakes) {
  EntryRow row;
  EXPECT_FALSE(row.local_size.has_value());
  EXPECT_EQ(row.local_size, std::nullopt);
  row.local_size = 0;
  EXPECT_TRUE(row.local_size.has_value());
  EXPECT_EQ(row.local_size, 0);
  // Casting the uint64 maximum gives -1 in two's complement, so reading back -1 rather than none
  // shows that an all-ones pattern is a number.
  row.local_dev = static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max());  // all bits kept
  EXPECT_EQ(row.local_dev, -1);
  row.local_size = std::optional<std::int64_t>(7);
  EXPECT_EQ(row.local_size, 7);
  row.local_size = std::nullopt;
  EXPECT_FALSE(row.local_size);
  row.local_mtime.emplace(5);
  EXPECT_EQ(row.local_mtime.value(), 5);
  row.local_mtime.reset();
  EXPECT_THROW((void)row.local_mtime.value(), std::bad_optional_access);
}

}  // namespace
}  // namespace tolvrane
