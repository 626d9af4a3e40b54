// Every test of this folder runs against a real Secret Service: gnome-keyring in a private
// session bus started here, once for the process. A child process that the tests start again
// (to play a restart, or a desktop without any Secret Service) says so through its environment
// and keeps the bus it was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "keyring_environment.h"
#include "private_keyring.h"

extern char** environ;

namespace tolvrane::test {

namespace {

std::unique_ptr<PrivateKeyring>& keyring_slot() {
  static std::unique_ptr<PrivateKeyring> slot;
  return slot;
}

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (is_child_run()) return;
    keyring_slot() = std::make_unique<PrivateKeyring>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_slot()->bus_address().c_str(), 1);
  }
  void TearDown() override { keyring_slot().reset(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

}  // namespace

bool is_child_run() { return std::getenv(kChildRunVariable) != nullptr; }

const std::string& keyring_bus() { return keyring_slot()->bus_address(); }

int run_child(const std::string& test_name, const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) env[k] = v;
  env.insert_or_assign(std::string(kChildRunVariable), std::string(1, '1'));
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) {
    std::string line = k;
    line.append(1, '=').append(v);
    strings.push_back(std::move(line));
  }
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test_name;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


}  // namespace tolvrane::test
