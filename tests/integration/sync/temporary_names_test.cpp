// What the passes do with names that end like the engine's temporary files: only those of the
// engine's own form are its leftovers; a user's file named so stays where it is, ignored.

#include <gtest/gtest.h>

#include "world.h"

namespace tolvrane::test {
namespace {

TEST(TemporaryNames, AUsersFileEndingLikeATemporaryFileStaysAndOnlyTheEnginesLeftoverGoes) {
  ApacheServer server;
  server.start();
  SyncWorld world(server);
  world.write_local("notes.txt", "notes");
  world.write_local("film.mkv.tolvrane-part", "a user's half-copied film");
  world.write_local("sub/film.mkv.tolvrane-part", "another one, in a folder");
  // What a download stopped midway leaves.
  world.write_local("sub/.tolvrane-0123456789abcdef.tolvrane-part", "half a download");

  world.converge();
  EXPECT_EQ(read_file(world.local("film.mkv.tolvrane-part")), "a user's half-copied film");
  EXPECT_EQ(read_file(world.local("sub/film.mkv.tolvrane-part")), "another one, in a folder");
  EXPECT_FALSE(fs::exists(world.local("sub/.tolvrane-0123456789abcdef.tolvrane-part")));
  // Ignored as before: never sent, never counted as deleted on either side.
  EXPECT_FALSE(fs::exists(world.remote("film.mkv.tolvrane-part")));
  EXPECT_FALSE(fs::exists(world.remote("sub/film.mkv.tolvrane-part")));
  EXPECT_EQ(read_file(world.remote("notes.txt")), "notes");
  EXPECT_EQ(world.converge(), 0);
  EXPECT_TRUE(fs::exists(world.local("film.mkv.tolvrane-part")));
}

}  // namespace
}  // namespace tolvrane::test
