// The link rows that need every step of a pass relative to the opened sync folder, on disk: a
// conflict, a type change and an upload meeting a link in a parent piece.

#include "table.h"

namespace tolvrane::test {
namespace {

class DoorOnDisk : public testing::TestWithParam<Row> {};
TEST_P(DoorOnDisk, Row) { run_row(GetParam(), FolderKind::Disk); }

INSTANTIATE_TEST_SUITE_P(DoorLink, DoorOnDisk, testing::ValuesIn(door_link_rows()), test_name);

}  // namespace
}  // namespace tolvrane::test
