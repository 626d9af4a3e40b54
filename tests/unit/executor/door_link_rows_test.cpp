// The link rows that need every step of a pass relative to the opened sync folder, on disk. Not
// built yet: it becomes door_link_rows_test.cpp (a .cpp file of this folder) with the engine that
// acts through the door; on today's engine a conflict, a type change and an upload still follow a
// link met in a parent piece.

#include "table.h"

namespace tolvrane::test {
namespace {

class DoorOnDisk : public testing::TestWithParam<Row> {};
TEST_P(DoorOnDisk, Row) { run_row(GetParam(), FolderKind::Disk); }

INSTANTIATE_TEST_SUITE_P(DoorLink, DoorOnDisk, testing::ValuesIn(door_link_rows()), test_name);

}  // namespace
}  // namespace tolvrane::test
