// The weak/strong rule of the drive's entity tags, and what counts as one version.
#include "webdav/entity_tag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webdav/remote_entry.h"

namespace tolvrane {
namespace {

TEST(EntityTag, WeakMarkListabilityAndVersions) {
  struct Case {
    const char* tag;
    bool weak;
    bool listable_weak;
    const char* opaque;
  };
  const Case cases[] = {
      {"\"5-1a\"", false, false, "\"5-1a\""},
      {"W/\"5-1a\"", true, true, "\"5-1a\""},
      {"W/\"\"", true, true, "\"\""},
      {"W/\"a\"b\"", true, false, "\"a\"b\""},  // a quote inside cannot stand in an If list
      {"W/\"a", true, false, "\"a"},
      {"W/", true, false, ""},
      {"w/\"a\"", false, false, "w/\"a\""},  // the mark is case-sensitive
  };
  for (const Case& c : cases) {
    const EntityTag tag(c.tag);
    EXPECT_EQ(tag.weak(), c.weak) << c.tag;
    EXPECT_EQ(tag.listable_weak(), c.listable_weak) << c.tag;
    EXPECT_EQ(tag.opaque(), c.opaque) << c.tag;
  }
  // A version's tag turned from weak to strong is the same version; unknown tells nothing.
  EXPECT_FALSE(tags_differ(std::string("W/\"5-1a\""), std::string("\"5-1a\"")));
  EXPECT_TRUE(tags_differ(std::string("W/\"5-1a\""), std::string("\"5-1b\"")));
  EXPECT_FALSE(tags_differ(std::nullopt, std::string("\"5-1b\"")));
}

}  // namespace
}  // namespace tolvrane
