// The in-memory folder answers every step as the real folder does: each step is taken on a fresh
// tree in both (the real one on disk, opened with open_local_folder) and the outcomes compared —
// what was found, the error's kind and system cause.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "local_folder_twin.h"
#include "paths.h"

namespace tolvrane::test {
namespace {

namespace fs = std::filesystem;

// Protocol and AlreadyExists are compared by kind alone; every other error by its errno.
std::string outcome(const AppError& e) {
  if (e.kind() == ErrorKind::Protocol) return "protocol";
  if (e.kind() == ErrorKind::AlreadyExists) return "already exists";
  return "errno " + std::to_string(e.system_errno());
}
std::string outcome(const Status& s) { return s.ok() ? "ok" : outcome(s.error()); }
std::string described(const LocalFile& f) {
  // Indexed by the LocalKind value, so the order must follow that enum's: file, folder, link,
  // other; only files add their size.
  static const char* kinds[] = {"file", "folder", "link", "other"};
  return std::string(kinds[static_cast<int>(f.kind)]) + (f.is_file() ? " " + std::to_string(f.size) : "");
}

using Step = std::function<std::string(LocalFolder&)>;

// A named step; the name is printed with any comparison that fails.
struct Case {
  std::string name;
  Step step;
};

std::vector<Case> cases() {
  // Each maker captures its arguments by value, so the returned step outlives the loop that made
  // it.
  auto look = [](std::string rel) -> Step {
    return [rel](LocalFolder& f) {
      auto r = f.look(rel);
      if (!r.ok()) return outcome(r.error());
      // "none" for an ok result holding nothing, otherwise the item's description.
      return *r ? described(**r) : std::string("none");
    };
  };
  auto list = [](std::string rel) -> Step {
    return [rel](LocalFolder& f) {
      auto r = f.list(rel);
      if (!r.ok()) return outcome(r.error());
      std::vector<std::string> names;
      for (auto& m : *r) {
        // The engine's own marker is the real folder's business here: left out of the comparison.
        if (!m.name.starts_with(".tolvrane")) names.push_back(m.name + ":" + described(m.file));
      }
      // Sorted, since the two folders need not list in the same order.
      std::sort(names.begin(), names.end());
      std::string out;
      for (auto& n : names) out += n + ";";
      return out;
    };
  };
  auto open = [](std::string rel) -> Step {
    return [rel](LocalFolder& f) {
      auto r = f.open_file(rel);
      if (!r.ok()) return outcome(r.error());
      char buffer[64] = {};
      // Reads at most 64 bytes from the start; a failed or empty read adds nothing after the
      // description.
      const ssize_t n = ::read(r->fd.get(), buffer, sizeof buffer);
      return described(r->file) + " " + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
  };
  auto status = [](std::function<Status(LocalFolder&)> run) -> Step {
    return [run](LocalFolder& f) { return outcome(run(f)); };
  };
  // Runs the first step, then looks at rel, so the comparison covers what the step left behind as
  // well as its answer.
  auto then_look = [](Step first, std::string rel) -> Step {
    return [first, rel](LocalFolder& f) {
      const std::string a = first(f);
      auto r = f.look(rel);
      return a + " / " + (!r.ok() ? outcome(r.error()) : *r ? described(**r) : std::string("none"));
    };
  };
  // The made name is random and left out; the outcome is "ok", with " written" when three bytes
  // went through the descriptor.
  auto create = [](std::string rel) -> Step {
    return [rel](LocalFolder& f) {
      auto r = f.create_file(rel, ".tolvrane-", ".tolvrane-part");
      if (!r.ok()) return outcome(r.error());
      const bool written = ::write(r->fd.get(), "abc", 3) == 3;
      return std::string("ok") + (written ? " written" : "");
    };
  };

  std::vector<Case> out;
  // Paths include the link, a path through it, a path through a file, the root and malformed ones.
  for (const char* rel : {"f.txt", "d", "d/g.txt", "lien", "absent", "absent/x", "f.txt/x", "lien/x", "", "a//b", "./f.txt"}) {
    out.push_back({std::string("look ") + rel, look(rel)});
  }
  for (const char* rel : {"", "d", "e", "lien", "f.txt", "absent"}) out.push_back({std::string("list ") + rel, list(rel)});
  for (const char* rel : {"f.txt", "d", "lien", "lien/x", "absent", ""}) out.push_back({std::string("open ") + rel, open(rel)});
  for (const char* rel : {"d", "f.txt", "lien", "nouveau", "absent/nouveau", "lien/nouveau", ""}) {
    out.push_back({std::string("make_folder ") + rel,
                   then_look(status([rel](LocalFolder& f) { return f.make_folder(rel); }), rel)});
  }
  for (const char* rel : {"x/y/z", "lien/y", "f.txt/y", "d", ""}) {
    out.push_back({std::string("make_folders ") + rel, status([rel](LocalFolder& f) { return f.make_folders(rel); })});
  }
  for (const char* rel : {"", "d", "lien", "f.txt", "absent"}) out.push_back({std::string("create_file ") + rel, create(rel)});
  // Each pair goes through both renames; the case name gives the operation, then source and
  // target.
  const std::vector<std::pair<const char*, const char*>> renames = {
      {"f.txt", "d/f.txt"}, {"f.txt", "d"},      {"d", "f.txt"},         {"f.txt", "lien/x"}, {"absent", "x"},
      {"lien", "l2"},       {"d/g.txt", "f.txt"}, {"f.txt", "d/g.txt"},   {"e", "d"},          {"f.txt", ""},
      {"d", "d/sous"},      {"f.txt", "f.txt"}};
  for (auto [from, to] : renames) {
    // replace is followed by a look at the target, rename_no_replace by a look at the source.
    out.push_back({std::string("replace ") + from + " " + to,
                   then_look(status([from, to](LocalFolder& f) { return f.replace(from, to); }), to)});
    out.push_back({std::string("rename_no_replace ") + from + " " + to,
                   then_look(status([from, to](LocalFolder& f) { return f.rename_no_replace(from, to); }), from)});
  }
  for (const char* rel : {"f.txt", "d", "lien", "lien/x", "absent", "d/g.txt", ""}) {
    out.push_back({std::string("remove_file ") + rel,
                   then_look(status([rel](LocalFolder& f) { return f.remove_file(rel); }), rel)});
  }
  for (const char* rel : {"d", "e", "f.txt", "lien", "absent", ""}) {
    out.push_back({std::string("remove_folder ") + rel,
                   then_look(status([rel](LocalFolder& f) { return f.remove_folder(rel); }), rel)});
  }
  for (const char* rel : {"", "f.txt", "d", "lien", "absent"}) {
    out.push_back({std::string("sync ") + rel, status([rel](LocalFolder& f) { return f.sync(rel); })});
  }
  for (const char* rel : {"f.txt", "absent", "lien/x", "d"}) {
    // The answer is "held" or "free", or the error's outcome.
    out.push_back({std::string("held ") + rel, [rel](LocalFolder& f) {
                     auto r = f.held_by_another_program(rel);
                     return r.ok() ? std::string(*r ? "held" : "free") : outcome(r.error());
                   }});
  }
  return out;
}

// The same tree in both: a file, a folder with a file, an empty folder, a link to a folder
// outside holding a file of the name looked for through it.
TEST(SameAsRealFolder, EveryStepAnswersAlike) {
  // Each case gets a fresh tree in both folders, so no step sees what an earlier one did.
  for (const auto& c : cases()) {
    TempDir dir("tolvrane-contract");
    const fs::path root = dir.path() / "racine";
    write_file(root / "f.txt", "fichier");
    write_file(root / "d" / "g.txt", "g");
    fs::create_directories(root / "e");
    write_file(dir.path() / "dehors" / "x", "dehors");
    // The link is to a folder outside the root holding x, so lien/x names that file.
    fs::create_directory_symlink(dir.path() / "dehors", root / "lien");
    auto real = open_local_folder(root);
    ASSERT_TRUE(real.ok()) << real.error().debug();

    // The twin is given the real root's path, so full paths agree between the two.
    LocalFolderTwin twin(root);
    twin.write("f.txt", "fichier");
    twin.write("d/g.txt", "g");
    twin.mkdirs("e");
    twin.link("lien", (dir.path() / "dehors").string());

    // Each folder runs the step on its own tree, so the order in which the two sides are evaluated
    // does not matter.
    EXPECT_EQ(c.step(twin), c.step(**real)) << c.name;
    // The file outside must be untouched after any step, so nothing went through the link.
    EXPECT_EQ(read_file(dir.path() / "dehors" / "x"), "dehors") << c.name;
  }
}

}  // namespace
}  // namespace tolvrane::test
