// Whole passes against a drive whose listings give display names that differ from the last piece
// of each path: a display name is the server's label, and no local name, ignore rule or conflict
// name may come from it. The drive is a small one in memory on the scripted server (Apache gives
// no display names).

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "pass_helpers.h"
#include "paths.h"
#include "scripted_server.h"
#include "state/store.h"
#include "sync/pass.h"
#include "webdav/client.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::NoEvents;
using test::percent_decoded;
using test::percent_encoded;
using test::ScriptedServer;

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// The path a request names: decoded, without the scheme and host of a Destination, without a
// trailing "/".
std::string request_path(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string path = percent_decoded(target);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A drive in memory that answers what a pass asks (PROPFIND of depth 0 and 1, GET, PUT, MKCOL,
// DELETE, MOVE), each listing giving the display names set for the paths.
class MemoryDrive {
 public:
  struct Item {
    bool dir = false;
    std::string content;
    std::time_t mtime = 1700000000;
  };

  MemoryDrive() {
    items_["/"] = Item{true, {}, 1700000000};
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }

  std::string url() const { return server_.url(); }
  void put(const std::string& path, const std::string& content, std::time_t mtime = std::time(nullptr)) {
    std::lock_guard lock(mutex_);
    items_[path] = Item{false, content, mtime};
  }
  void mkdir(const std::string& path) {
    std::lock_guard lock(mutex_);
    items_[path] = Item{true, {}, 1700000000};
  }
  void set_display_name(const std::string& path, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[path] = name;
  }
  std::map<std::string, Item> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

 private:
  std::string response_of(const std::string& path, const Item& item) const {
    std::string out = "<D:response><D:href>" + percent_encoded(path) + (item.dir && path != "/" ? "/" : "") +
                      "</D:href><D:propstat><D:prop>";
    if (auto n = names_.find(path); n != names_.end()) {
      out += "<D:displayname>" + xml_escaped(n->second) + "</D:displayname>";
    }
    if (item.dir) {
      out += "<D:resourcetype><D:collection/></D:resourcetype>";
    } else {
      out += "<D:resourcetype/><D:getcontentlength>" + std::to_string(item.content.size()) + "</D:getcontentlength>";
    }
    out += "<D:getlastmodified>" + http_date(item.mtime) + "</D:getlastmodified>";
    return out + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  }

  ScriptedResponse answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string path = request_path(r.target);
    auto it = items_.find(path);
    const bool exists = it != items_.end();
    if (r.method == "PROPFIND") {
      if (!exists) return ScriptedResponse::with_status(404);
      std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
      body += response_of(path, it->second);
      if (it->second.dir && r.header("Depth").value_or("1") != "0") {
        for (const auto& [p, item] : items_) {
          if (p != "/" && p != path && parent_of(p) == path) body += response_of(p, item);
        }
      }
      body += "</D:multistatus>";
      return ScriptedResponse::with_status(207, body).header("Content-Type", "application/xml; charset=utf-8");
    }
    if (r.method == "GET") {
      if (!exists || it->second.dir) return ScriptedResponse::with_status(404);
      return ScriptedResponse::with_status(200, it->second.content);
    }
    if (r.method == "PUT") {
      auto parent = items_.find(parent_of(path));
      if (parent == items_.end() || !parent->second.dir) return ScriptedResponse::with_status(409);
      if (exists && it->second.dir) return ScriptedResponse::with_status(405);
      if (exists && r.header("If-None-Match") == "*") return ScriptedResponse::with_status(412);
      items_[path] = Item{false, r.body, std::time(nullptr)};
      return ScriptedResponse::with_status(exists ? 204 : 201);
    }
    if (r.method == "MKCOL") {
      if (exists) return ScriptedResponse::with_status(405);
      if (!items_.contains(parent_of(path))) return ScriptedResponse::with_status(409);
      items_[path] = Item{true, {}, 1700000000};
      return ScriptedResponse::with_status(201);
    }
    if (r.method == "DELETE") {
      if (!exists) return ScriptedResponse::with_status(404);
      std::erase_if(items_, [&](const auto& kv) { return kv.first == path || kv.first.starts_with(path + "/"); });
      return ScriptedResponse::with_status(204);
    }
    if (r.method == "MOVE") {
      const std::string to = request_path(r.header("Destination").value_or(""));
      if (!exists) return ScriptedResponse::with_status(404);
      if (!items_.contains(parent_of(to))) return ScriptedResponse::with_status(409);
      if (items_.contains(to) && r.header("Overwrite") == "F") return ScriptedResponse::with_status(412);
      std::map<std::string, Item> moved;
      std::erase_if(items_, [&](const auto& kv) {
        if (kv.first != path && !kv.first.starts_with(path + "/")) return false;
        moved[to + kv.first.substr(path.size())] = kv.second;
        return true;
      });
      for (auto& [p, item] : moved) items_[p] = std::move(item);
      return ScriptedResponse::with_status(201);
    }
    return ScriptedResponse::with_status(405);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;
  std::map<std::string, std::string> names_;
  ScriptedServer server_;  // last: stopped first, before what its handler reads goes
};

// The regular files below `root`, relative path -> content (links and what they point to left out).
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel.starts_with(".tolvrane")) continue;
    out[rel] = test::read_file(it->path());
  }
  return out;
}

TEST(DisplayNames, DecideNothingOfLocalNamesIgnoredItemsOrConflictCopies) {
  test::ensure_loopback_without_proxy();
  struct Case {
    const char* display_name;  // what the server calls the drive's kept.txt
    bool conflict;             // the file edited on both sides after the first sync
  };
  const Case cases[] = {
      {"~$kept.txt", false},       // an office lock's pattern, which the ignore rule leaves out
      {"lnk/kept.txt", true},      // into the folder the user's link points to, outside
      {"../../escape.txt", true},  // out of the local folder
      {"<b>x</b>.txt", true},      // a "/" in the stem of the copy's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display_name);
    MemoryDrive drive;
    drive.mkdir("/Z");
    drive.put("/Z/kept.txt", "drive v1", 1700000000);
    drive.put("/Z/other.txt", "another file", 1700000000);
    test::TempDir dir("tolvrane-display-names");
    const fs::path root = dir.path() / "local";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "lnk");
    auto client = WebDavClient::open_session(drive.url(), "alice@example.org", "tok");
    auto store = StateStore::open_store(dir.path() / "state.db");
    ASSERT_TRUE(client.ok() && store.ok());
    const PassContext ctx{*client, root, "/Z", "PC test", *store, std::make_shared<NoEvents>()};

    auto first = run_pass(ctx);
    ASSERT_TRUE(first.ok()) << first.error().debug();
    ASSERT_EQ(first->received, 2u);

    // From now on the listings give the display name.
    drive.set_display_name("/Z/kept.txt", c.display_name);
    if (c.conflict) {
      drive.put("/Z/kept.txt", "drive v2");
      test::write_file(root / "kept.txt", "local v2");
    }
    drive.clear_requests();
    auto second = run_pass(ctx);
    EXPECT_TRUE(second.ok()) << second.error().debug();
    if (second.ok()) {
      EXPECT_EQ(second->deleted_local + second->deleted_remote, 0u);
      EXPECT_TRUE(second->left_out.empty());
      EXPECT_EQ(second->conflicts.size(), c.conflict ? 1u : 0u);
    }
    for (const RecordedRequest& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.target;
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written through the user's link";

    // The drive's version in place; the local one, if edited, beside it under the path's own name.
    const auto local = files_below(root);
    EXPECT_EQ(local.count("kept.txt") == 1 ? local.at("kept.txt") : "(deleted)", c.conflict ? "drive v2" : "drive v1");
    std::vector<std::string> copies;
    for (const auto& [rel, content] : local) {
      if (!rel.starts_with("kept (conflit ") || !rel.ends_with(".txt")) continue;
      copies.push_back(rel);
      EXPECT_EQ(content, "local v2");
    }
    EXPECT_EQ(copies.size(), c.conflict ? 1u : 0u);

    // Both sides end equal, and the next pass has nothing to do.
    auto third = run_pass(ctx);
    EXPECT_TRUE(third.ok()) << third.error().debug();
    if (third.ok()) {
      EXPECT_EQ(third->received + third->sent + third->deleted_local + third->deleted_remote + third->renamed, 0u);
      EXPECT_TRUE(third->conflicts.empty());
    }
    std::map<std::string, std::string> remote;
    for (const auto& [path, item] : drive.items()) {
      if (!item.dir && path.starts_with("/Z/")) remote[path.substr(3)] = item.content;
    }
    EXPECT_EQ(files_below(root), remote);
  }
}

}  // namespace
}  // namespace tolvrane
