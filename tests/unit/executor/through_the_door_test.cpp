// The executor's table over the in-memory folder twin given as the pass's door (PassContext::folder),
// in both its variants.

#include "table.h"

namespace tolvrane::test {
namespace {

// Runs each row with FolderKind::Twin instead of Disk. The first nine suites reuse the row lists
// of the on-disk run unchanged, so both folder kinds are held to the same expectations.
class InTwin : public testing::TestWithParam<Row> {};
TEST_P(InTwin, Row) { run_row(GetParam(), FolderKind::Twin); }

INSTANTIATE_TEST_SUITE_P(Download, InTwin, testing::ValuesIn(download_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Upload, InTwin, testing::ValuesIn(upload_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Conflict, InTwin, testing::ValuesIn(conflict_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(DeleteLocal, InTwin, testing::ValuesIn(delete_local_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(DeleteRemote, InTwin, testing::ValuesIn(delete_remote_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Move, InTwin, testing::ValuesIn(move_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Folders, InTwin, testing::ValuesIn(folder_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(TypeChange, InTwin, testing::ValuesIn(type_change_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Link, InTwin, testing::ValuesIn(link_rows()), test_name);
// DoorLink and AtTheStep are instantiated for this fixture only. Neither the on-disk run nor the
// folded twin sees these rows.
INSTANTIATE_TEST_SUITE_P(DoorLink, InTwin, testing::ValuesIn(door_link_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(AtTheStep, InTwin, testing::ValuesIn(twin_rows()), test_name);

// The folded twin runs only three lists. The download and folder rows are shared with the other
// kinds, and folded_rows appears nowhere else.
class InFoldedTwin : public testing::TestWithParam<Row> {};
TEST_P(InFoldedTwin, Row) { run_row(GetParam(), FolderKind::FoldedTwin); }

INSTANTIATE_TEST_SUITE_P(Download, InFoldedTwin, testing::ValuesIn(download_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Folders, InFoldedTwin, testing::ValuesIn(folder_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(CaseFolded, InFoldedTwin, testing::ValuesIn(folded_rows()), test_name);

}  // namespace
}  // namespace tolvrane::test
