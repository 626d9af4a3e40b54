#pragma once
// Another local account for the tests of who may reach the pairing listener: a system user
// created for the test (so the tests that need it run as root, and skip otherwise) and removed
// afterwards, and a child process that runs as that user.

#include <sys/types.h>

#include <functional>
#include <string>

namespace tolvrane::test {

class OtherUser {
 public:
  // Why the test cannot run here (not root, or the account could not be made); empty when it can.
  static std::string unavailable_reason();

  OtherUser();  // creates the account; check ok()
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool ok() const { return uid_ != 0; }
  const std::string& error() const { return error_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  friend class AsUser;
};

// A forked child that gives up root for the user and runs `body` with two pipes: it reads the
// parent's instructions from `from_parent` and writes its findings to `to_parent`. The body's
// return value is the child's exit code. The destructor kills a child still running.
class AsUser {
 public:
  AsUser(const OtherUser& user, std::function<int(int from_parent, int to_parent)> body);
  ~AsUser();
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

  // Sends one line to the child.
  void tell(const std::string& line);
  // Reads one line from the child (without its newline), waiting at most `seconds`; empty when
  // the child ended or said nothing in time.
  std::string hear(int seconds = 10);
  // Waits for the child's end; its exit code, or -1.
  int finish();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

// Line helpers for the child's side of the pipes (plain system calls only).
bool write_line(int fd, const std::string& line);
std::string read_line(int fd);

}  // namespace tolvrane::test
