#pragma once
// The sync folder kept in memory, behind the engine's one door to it (sync/local_folder.h): files
// with their bytes, folders, and links with a target, each with the times and identity a file
// system gives (size, modification time to the nanosecond, device and inode, birth time).
//
// It keeps the promises of the real folder: nothing is ever followed through a link (a link met
// at a parent piece fails with ELOOP, a missing piece with ENOENT, a taken name with EEXIST), and
// the descriptors it hands out are real (memfd), so that the engine reads and writes real bytes; a
// file made by create_file is read back from its descriptor when it is renamed into place.
//
// Variants: names compared case-folded (as vfat and exFAT do), and a racing local writer — a hook
// run just before a chosen operation, which may turn a piece into a link or back. Every operation
// is logged, with its outcome, so a test can say that nothing was touched through a link.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/local_folder.h"

namespace tolvrane::test {

class LocalFolderTwin final : public LocalFolder {
 public:
  enum class Case { Sensitive, Folded };
  // `root` is only the name the folder answers to (texts, full paths): nothing is made there.
  explicit LocalFolderTwin(std::filesystem::path root, Case names = Case::Sensitive);
  ~LocalFolderTwin() override;

  // --- LocalFolder --------------------------------------------------------------------------
  const std::filesystem::path& root() const override { return root_; }
  Result<std::optional<LocalFile>> look(std::string_view rel) const override;
  Result<std::vector<LocalMember>> list(std::string_view rel) const override;
  Result<LocalOpened> open_file(std::string_view rel) const override;
  Status make_folder(std::string_view rel) override;
  Status make_folders(std::string_view rel) override;
  Result<LocalNewFile> create_file(std::string_view folder_rel, std::string_view prefix, std::string_view suffix,
                                   mode_t mode = 0666) override;
  Status replace(std::string_view from, std::string_view to) override;
  Status rename_no_replace(std::string_view from, std::string_view to) override;
  Status remove_file(std::string_view rel) override;
  Status remove_folder(std::string_view rel) override;
  Status sync(std::string_view rel) override;
  Result<bool> held_by_another_program(std::string_view rel) const override;

  // --- The user's side: set-up and checks (parents made as needed; no hook runs) --------------
  void write(const std::string& rel, std::string bytes);
  void mkdirs(const std::string& rel);
  void link(const std::string& rel, std::string target);
  void erase(const std::string& rel);  // with everything below it
  std::optional<std::string> bytes(const std::string& rel) const;
  std::optional<LocalKind> kind(const std::string& rel) const;
  // Every item below the root, relative; files with their bytes, folders as none, links as
  // "-> target".
  std::map<std::string, std::optional<std::string>> tree() const;
  // Gives an item the modification time `t` (an edit saved in that very instant).
  void set_mtime(const std::string& rel, timespec t);
  // Another program holds the file locked (flock or a record lock).
  void set_locked(const std::string& rel, bool locked);

  // The clock of the file system (times of writes and births, and of reading); the real time
  // unless a test sets its own.
  std::function<timespec()> clock;

  // The racing writer: the item at `rel` becomes a link to `target` (what it was is kept aside),
  // and back again.
  void swap_for_link(const std::string& rel, std::string target);
  void swap_back(const std::string& rel);

  // Runs `hook` just before the nth operation `op` ("look", "list", "open_file", "make_folder",
  // "make_folders", "create_file", "replace", "rename_no_replace", "remove_file",
  // "remove_folder", "sync", "held"; empty: any) whose first path is `rel` (empty: any). nth 0:
  // every such operation. The hook may change the folder through the methods above.
  void before(std::string op, std::string rel, std::function<void()> hook, int nth = 1);

  struct Logged {
    std::string op;
    std::string rel;
    std::string to;  // the second path of a rename
    int error = 0;   // the errno of a failure; 0 when it succeeded
  };
  std::vector<Logged> log() const;
  // The operations that succeeded at or below `rel` (either path) since the log began, the
  // read-only ones ("look", "list", "sync", "held") left out unless `reads`.
  std::vector<Logged> touched(const std::string& rel, bool reads = false) const;
  void clear_log();

 private:
  struct Node;
  struct Found;
  static constexpr std::uint64_t kDevice = 0x7477;

  std::string fold(std::string_view name) const;
  // `rel` in its folder; "" is the root itself where `root_allowed`, else refused.
  Result<Found> resolve(std::string_view rel, std::string_view verb, bool root_allowed = true) const;
  LocalFile file_of(const Node& node) const;
  void settle(Node& node) const;  // a created file's bytes read back from its descriptor
  void run_hooks(std::string_view op, std::string_view rel) const;
  template <typename T>
  T logged(std::string_view op, std::string_view rel, std::string_view to, T result) const;
  Status rename(std::string_view from, std::string_view to, bool replace, std::string_view op);
  std::unique_ptr<Node> make_node(LocalKind kind) const;
  AppError failure(std::string_view verb, std::string_view rel, int err) const;

  std::filesystem::path root_;
  Case case_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<Node> top_;
  mutable std::uint64_t next_ino_ = 100;
  std::map<std::string, std::unique_ptr<Node>> parked_;  // what a link replaced, by rel
  struct Hook {
    std::string op;
    std::string rel;
    std::function<void()> run;
    int nth = 1;
    int seen = 0;
  };
  mutable std::vector<Hook> hooks_;
  mutable std::vector<Logged> log_;
};

}  // namespace tolvrane::test
