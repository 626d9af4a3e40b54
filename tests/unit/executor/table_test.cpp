// The executor's table run over the in-memory drive and a temporary local folder on disk.

#include "table.h"

namespace tolvrane::test {
namespace {

// Each Row is handed to run_row with FolderKind::Disk; the fixture has no body because it only
// gives gtest a type to instantiate once per row.
class OnDisk : public testing::TestWithParam<Row> {};
TEST_P(OnDisk, Row) { run_row(GetParam(), FolderKind::Disk); }

// Each suite below feeds this fixture a different row list from table.h. test_name names each test
// after its row, so a failing row reports under its suite prefix, for example Download.
INSTANTIATE_TEST_SUITE_P(Download, OnDisk, testing::ValuesIn(download_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Upload, OnDisk, testing::ValuesIn(upload_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Conflict, OnDisk, testing::ValuesIn(conflict_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(DeleteLocal, OnDisk, testing::ValuesIn(delete_local_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(DeleteRemote, OnDisk, testing::ValuesIn(delete_remote_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Move, OnDisk, testing::ValuesIn(move_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Folders, OnDisk, testing::ValuesIn(folder_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(TypeChange, OnDisk, testing::ValuesIn(type_change_rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Link, OnDisk, testing::ValuesIn(link_rows()), test_name);

}  // namespace
}  // namespace tolvrane::test
