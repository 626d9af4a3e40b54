#pragma once
#include <map>
#include <string>

namespace tolvrane::test {

// Set in the environment of a child run of this test program; names the one test it runs.
inline constexpr const char* kChildRunVariable = "TOLVRANE_AUTH_CHILD";

// True inside a child run (no keyring of its own is started).
bool is_child_run();
// The private bus of the keyring that the parent run started.
const std::string& keyring_bus();
// Runs this program again with only `test_name`, as a child run, with these environment changes;
// its exit code.
int run_child(const std::string& test_name, const std::map<std::string, std::string>& changes);

}  // namespace tolvrane::test
