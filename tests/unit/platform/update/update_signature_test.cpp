// The update package's checks without a network: signature forms and faults, the version rules,
// the manifest, and the replacement of the executable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/update_signature.h"
#include "platform/updater.h"
#include "file_helpers.h"
#include "paths.h"
#include "update_keys.h"

namespace tolvrane::platform {
namespace {

namespace fs = std::filesystem;
using tolvrane::test::base64_encode;
using tolvrane::test::make_test_update_key;
using tolvrane::test::TestUpdateKey;

// The package is a 19-byte shell header followed by 3000 filler bytes. The flip at index 100 and
// the one-byte truncation therefore both land in the filler.
const std::string kPackage = std::string("#!/bin/sh\necho new\n") + std::string(3000, '\x7f');

// The endpoint only has to pass Updater::create's checks; nothing in these tests fetches it.
// current_version 0.2.0 is the floor that a signed version must exceed.
UpdaterConfig config_for(const TestUpdateKey& key, fs::path exe = "/nonexistent/tolvrane-drive") {
  UpdaterConfig c;
  c.endpoint = "https://127.0.0.1:1/latest.json";
  c.public_key = key.public_key_setting();
  c.current_version = "0.2.0";
  c.executable = std::move(exe);
  return c;
}

// offer builds an update offer with a fixed https download address. Only the offered version and
// the signature vary between cases.
UpdateOffer offer(std::string version, std::string signature) {
  UpdateOffer o;
  o.version = std::move(version);
  o.url = "https://127.0.0.1:1/dl/tolvrane-drive";
  o.signature = std::move(signature);
  return o;
}

// The setting form is the public key as one 152-character string. Parsing it back must give the
// same key bytes and key id as the generated test key.
TEST(UpdateKey, TheSettingFormIs152CharactersAndParses) {
  TestUpdateKey key = make_test_update_key();
  std::string setting = key.public_key_setting();
  EXPECT_EQ(setting.size(), 152u);
  auto parsed = parse_update_public_key(setting);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->key, key.public_key);
  EXPECT_EQ(parsed->key_id, key.id);
}

TEST(UpdateKey, MalformedKeysAreRefused) {
  // The refused inputs are: empty text, text that is not base64, a comment with no key line, a key
  // line that is too short, and the right length with every character 'A'.
  for (std::string text : {std::string(""), std::string("not base64!"), base64_encode("untrusted comment: x\n"),
                           base64_encode("untrusted comment: x\nAAAA\n"), std::string(152, 'A')}) {
    EXPECT_FALSE(parse_update_public_key(text).ok()) << text;
  }
}

TEST(UpdateSignature, OnlyTheGoodSignaturesPass) {
  TestUpdateKey key = make_test_update_key();
  TestUpdateKey other = make_test_update_key();
  TestUpdateKey same_id_other_key = make_test_update_key();
  // Giving a second key the first key's id shows that verify checks the signature against the key
  // itself, not only against a matching id.
  same_id_other_key.id = key.id;
  auto updater = Updater::create(config_for(key));
  ASSERT_TRUE(updater.ok()) << updater.error().message();

  // The trusted comment holds tab-separated fields. Its version must equal the offered one and
  // exceed the running 0.2.0, and its file field must be exactly tolvrane-drive.
  const std::string tc = "timestamp:1765000000\tfile:tolvrane-drive\tversion:0.3.0";
  const std::string good_ed = key.sign(kPackage, false, tc);
  const std::string good_hashed = key.sign(kPackage, true, tc);
  std::string altered_comment = good_ed;
  // 13 is the length of "version:0.3.0". The offer below says 0.3.1 too, so the version agrees and
  // only the altered signed text can cause the refusal.
  altered_comment.replace(altered_comment.find("version:0.3.0"), 13, "version:0.3.1");
  std::string flipped_package = kPackage;
  flipped_package[100] ^= 0x01;

  struct Case {
    const char* name;
    std::string version;
    std::string signature;
    std::string package;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"valid Ed", "0.3.0", good_ed, kPackage, true},
      {"valid ED (pre-hashed)", "0.3.0", good_hashed, kPackage, true},
      {"valid, given in base64", "0.3.0", base64_encode(good_hashed), kPackage, true},
      {"flipped byte in the package", "0.3.0", good_ed, flipped_package, false},
      {"flipped byte in the signature", "0.3.0", tolvrane::test::flip_signature_digit(good_ed, 1, 20), kPackage, false},
      {"flipped byte in the global signature", "0.3.0", tolvrane::test::flip_signature_digit(good_hashed, 3, 5), kPackage, false},
      {"another key's id", "0.3.0", other.sign(kPackage, false, tc), kPackage, false},
      {"another key under this key's id", "0.3.0", same_id_other_key.sign(kPackage, true, tc), kPackage, false},
      {"altered trusted comment", "0.3.1", altered_comment, kPackage, false},
      {"truncated signature", "0.3.0", good_ed.substr(0, good_ed.size() / 2), kPackage, false},
      {"truncated package", "0.3.0", good_ed, kPackage.substr(0, kPackage.size() - 1), false},
      {"signed version differs from the offered one", "0.4.0", good_ed, kPackage, false},
      {"no version in the trusted comment", "0.3.0", key.sign(kPackage, false, "timestamp:1"), kPackage, false},
      {"older signed version", "0.1.0", key.sign(kPackage, false, "version:0.1.0"), kPackage, false},
      {"same version as running", "0.2.0", key.sign(kPackage, false, "version:0.2.0"), kPackage, false},
      {"another artifact's file", "0.3.0", key.sign(kPackage, true, "file:tolvrane-drive.exe\tversion:0.3.0"), kPackage,
       false},
      {"no file in the trusted comment", "0.3.0", key.sign(kPackage, true, "version:0.3.0"), kPackage, false},
      {"a file name that only begins alike", "0.3.0", key.sign(kPackage, true, "file:tolvrane-drive-old\tversion:0.3.0"),
       kPackage, false},
      {"garbage", "0.3.0", "untrusted comment: x\n!!\ntrusted comment: y\n!!\n", kPackage, false},
  };
  for (const auto& c : cases) {
    // verify gets the offer and the package bytes separately. Every case must come out as its
    // passes field says, including the versions that sign correctly but are not newer than 0.2.0.
    Status verified = (*updater)->verify(offer(c.version, c.signature), c.package);
    EXPECT_EQ(verified.ok(), c.passes) << c.name << ": " << (verified.ok() ? "" : verified.error().message());
  }
}

TEST(UpdateVersions, SemanticOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Pre-releases sort below their release. Numeric identifiers compare as numbers, so beta.2 is
  // below beta.10, and a numeric identifier sorts below an alphanumeric one. Build metadata after
  // + is ignored, and a shorter identifier list sorts below a longer one with the same start.
  const std::vector<Case> cases = {
      {"0.2.0", "0.2.0", 0},         {"0.2.1", "0.2.0", 1},         {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},       {"0.3.0-beta.1", "0.3.0", -1}, {"0.3.0-beta.2", "0.3.0-beta.10", -1},
      {"0.3.0-alpha", "0.3.0-beta", -1}, {"0.3.0-1", "0.3.0-alpha", -1}, {"0.3.0+build.5", "0.3.0", 0},
      {"0.3.0-beta", "0.3.0-beta.1", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_semver(*a, *b), c.order) << c.a << " vs " << c.b;
    // Swapping the operands must negate the result, which checks that the comparison is
    // antisymmetric for every case.
    EXPECT_EQ(compare_semver(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
  // Rejected forms: fewer or more than three parts, a leading zero, non-numeric parts, an empty
  // pre-release, a v prefix and an empty middle part.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-", "v1.2.3", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(UpdateManifest, ReadingTheManifest) {
  const SemVer current = *parse_semver("0.2.0");
  // entry builds a 0.3.0 manifest whose only platform is linux-x86_64 with the given url. notes is
  // read into body and pub_date into date.
  auto entry = [](const std::string& url) {
    return R"({"version":"0.3.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":")" +
           url + R"(","signature":"s"}}})";
  };
  auto newer = read_manifest(entry("https://dl.example/pkg"), current);
  ASSERT_TRUE(newer.ok()) << newer.error().message();
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "0.3.0");
  EXPECT_EQ((*newer)->body, "n");
  EXPECT_EQ((*newer)->date, "2026-12-01T10:00:00Z");

  // A manifest that is not newer is accepted as "no update" (ok with an empty value) rather than
  // as an error, even with an empty platforms object.
  auto same = read_manifest(R"({"version":"0.2.0","platforms":{}})", current);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value()) << "the running version is no update";

  // Refused inputs: plain http, user info in the address, an address with no file name, a file:
  // address, missing platforms, only a windows entry, a numeric version, truncated JSON and bytes
  // that are not UTF-8.
  for (std::string bad : {entry("http://dl.example/pkg"), entry("https://user@dl.example/pkg"), entry("https://dl.example/"),
                          entry("https://dl.example"),
                          entry("file:///tmp/pkg"), std::string(R"({"version":"0.3.0"})"),
                          std::string(R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://x/p","signature":"s"}}})"),
                          std::string(R"({"version":3})"), std::string("[1,2"), std::string("\xff\xfe")}) {
    EXPECT_FALSE(read_manifest(bad, current).ok()) << bad;
  }
}

TEST(UpdateManifest, ThePackagesFileNameIsTheLastSegmentOfItsAddress) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The rules shown: query and fragment are dropped, and valid percent escapes are decoded.
  // Malformed escapes stay literal. A trailing slash or a missing path gives an empty name, and a
  // slash inside the query does not count as a path segment.
  const Case cases[] = {
      {"https://dl.example/releases/0.3.0/tolvrane-drive", "tolvrane-drive"},
      {"https://dl.example/tolvrane-drive?sig=abc#top", "tolvrane-drive"},
      {"https://dl.example/Tolvrane%20Drive%2Bnext", "Tolvrane Drive+next"},
      {"https://dl.example/odd%zz%4", "odd%zz%4"},
      {"https://dl.example/releases/", ""},
      {"https://dl.example", ""},
      {"https://dl.example?x=/a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(package_file_name(c.url), c.name) << c.url;
}

TEST(UpdateManifest, NestingPastTheLimitIsAnErrorNotACrash) {
  const SemVer current = *parse_semver("0.2.0");
  const std::string head = R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://dl.example/tolvrane-drive",)"
                           R"("signature":"s"}},"notes":)";
  for (std::size_t depth : {std::size_t{65}, std::size_t{50000}}) {
    // With the document counted, 65 arrays reach 66 levels, just past the limit of 64. 50000
    // checks that very deep input also ends in this same error.
    auto read = read_manifest(head + std::string(depth, '[') + std::string(depth, ']') + "}", current);
    ASSERT_FALSE(read.ok()) << depth;
    EXPECT_EQ(read.error().message(), "manifeste de mise à jour illisible : JSON imbriqué sur plus de 64 niveaux");
  }
  // The whole document counts: 62 levels under "notes" are 63 with the document itself.
  auto within = read_manifest(head + std::string(62, '[') + std::string(62, ']') + "}", current);
  ASSERT_TRUE(within.ok()) << within.error().message();
  EXPECT_TRUE(within->has_value());
}

TEST(UpdateConfig, TheFixedSettingsAreChecked) {
  TestUpdateKey key = make_test_update_key();
  EXPECT_TRUE(Updater::create(config_for(key)).ok());
  struct Case {
    const char* name;
    std::function<void(UpdaterConfig&)> change;
  };
  // Each case changes one field of an otherwise valid config: an http scheme, a file other than
  // latest.json, a {{target}} placeholder, a key that does not parse, a version that does not
  // parse, or a relative executable.
  const std::vector<Case> cases = {
      {"http", [](UpdaterConfig& c) { c.endpoint = "http://127.0.0.1/latest.json"; }},
      {"other path", [](UpdaterConfig& c) { c.endpoint = "https://127.0.0.1/manifest.json"; }},
      {"placeholder", [](UpdaterConfig& c) { c.endpoint = "https://h/{{target}}/latest.json"; }},
      {"bad key", [](UpdaterConfig& c) { c.public_key = "AAAA"; }},
      {"bad version", [](UpdaterConfig& c) { c.current_version = "two"; }},
      {"relative executable", [](UpdaterConfig& c) { c.executable = "tolvrane-drive"; }},
  };
  for (const auto& c : cases) {
    UpdaterConfig config = config_for(key);
    c.change(config);
    EXPECT_FALSE(Updater::create(config).ok()) << c.name;
  }
}

TEST(UpdateInstall, ReplacesTheExecutableInOneStep) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "tolvrane-drive";
  test::write_file(exe, "old");
  ::chmod(exe.c_str(), 0700);
  ASSERT_TRUE(replace_executable(exe, kPackage).ok());
  EXPECT_EQ(test::read_file(exe), kPackage);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::size_t entries = 0;
  // Exactly one entry must remain in the folder: the executable itself, with no leftover temporary
  // copy.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left beside it";
}

TEST(UpdateInstall, AFolderThatCannotBeWrittenIsAClearError) {
  // A path whose folder does not exist stands for one this user cannot write (tests run as root,
  // for whom modes do not forbid anything).
  Status done = replace_executable("/nonexistent-folder/tolvrane-drive", kPackage);
  ASSERT_FALSE(done.ok());
  // The refusal must carry "installation impossible" in its message instead of a bare file-system
  // error.
  EXPECT_NE(done.error().message().find("installation impossible"), std::string::npos) << done.error().message();
}

}  // namespace
}  // namespace tolvrane::platform
