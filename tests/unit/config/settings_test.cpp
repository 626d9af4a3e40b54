/*
 * Exercises the settings module: parse_settings over the object and array JSON forms, device-name
 * selection and default_settings, path resolution under the XDG rules, load_settings falling back
 * to defaults, and save_settings writing the file whole with private permissions. The helpers
 * base, with and object build expected records and JSON texts around the same three required keys,
 * so each table row states only what differs. The ConfigHome fixture points HOME at a temporary
 * folder and unsets XDG_CONFIG_HOME, so every load and save lands there. Its fixed COMPUTERNAME
 * makes default_settings give the same record on both sides of each comparison.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "paths.h"
#include "env.h"
#include "files.h"
#include "file_helpers.h"

namespace tolvrane {
namespace {

namespace fs = std::filesystem;
using tolvrane::test::read_file;
using tolvrane::test::mode_of;
using tolvrane::test::write_file;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// The record parse_settings yields from kBase alone: the three required keys with the same values
// kBase spells out, every other field left at Settings' defaults, so any accepted text that sets
// nothing optional must equal it.
Settings base() {
  Settings s;
  s.webdav_url = "https://dav.example.org";
  s.app_url = "https://app.example.org";
  s.device_name = "PC";
  return s;
}

// Copies base() and applies change, so an expected record names only the fields that differ;
// with([](Settings& s) { s.notifications = false; }) is base() with notifications turned off.
template <class F>
Settings with(F change) {
  Settings s = base();
  change(s);
  return s;
}

// The full record of the "full" fixture.
Settings full_record() {
  Settings s;
  s.webdav_url = "https://dav.example.org/dav";
  s.app_url = "https://app.example.org";
  s.username = "marie.dupont@example.org";
  // Quotes, a slash and a backslash in one text, so the golden file and the round trip through
  // parse_settings check escaping.
  s.org = "Mairie \"Ville/Neuve\" \\ Services";
  // A path with a space and non-ASCII letters, which must survive the trip to UTF-8 and back.
  s.sync_root = fs::path("/home/marie/Tolvrane Drive/été");
  s.sync_zone = "/Équipe";
  // Control characters, each of which format_settings must escape for full.json to read back into
  // the same record.
  s.device_name = std::string("Poste\tde\nMarie\b\f\r\x01\x1f\x7f");
  // One list with two entries and one with a single entry, so both list shapes round-trip.
  s.forced_writable = {"/Équipe", "/Archives"};
  s.forced_readonly = {"/Direction"};
  s.notifications = false;
  return s;
}

// The three required members without braces, so object() can splice more members after a comma.
constexpr const char* kBase = R"("webdavUrl":"https://dav.example.org","appUrl":"https://app.example.org","deviceName":"PC")";

// object() gives "{" + kBase + "}", and object("\"x\":1") appends ",\"x\":1" before the brace. The
// extra text is not checked, which lets rows such as the malformed unknown value build broken JSON
// on purpose.
std::string object(const std::string& extra = "") {
  return std::string("{") + kBase + (extra.empty() ? "" : "," + extra) + "}";
}

// One parse row: accepted holds the exact expected record, and std::nullopt means the text must be
// rejected.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Settings> accepted;  // none = rejected
  // Matched as a substring of the error text. An empty fault would match any rejection, since
  // find("") returns 0.
  std::string fault = {};            // a piece of the rejection's description
};

TEST(ParseSettings, Table) {
  // The expected record for every accepted row that gives no optional value: null optional texts,
  // empty lists and unknown keys all read as if absent.
  const Settings defaults_of_base = base();
  // Depth counts the enclosing object as level one. Under object(), 63 opening brackets reach
  // level 64 and are accepted, while 64 reach level 65 and are rejected. The unclosed row shows
  // the depth check reports before any syntax error. In the array form, 7 to 10 elements are taken
  // by position, and an error names the index, the field and any list index, as in "élément 7
  // (forcedWritable)[0]".
  const ParseCase cases[] = {
      // Object form.
      {"only the three required keys", object(), defaults_of_base},
      {"every key", read_file(test::source_dir() / "tests/fixtures/settings/full.json"), full_record()},
      {"keys in another order, blanks around",
       " \r\n\t{\"notifications\":false,\"deviceName\":\"PC\",\"appUrl\":\"https://app.example.org\","
       "\"webdavUrl\":\"https://dav.example.org\"}\n\r\t ",
       with([](Settings& s) { s.notifications = false; })},
      {"null optional texts are absent",
       object(R"("username":null,"org":null,"syncRoot":null,"syncZone":null)"), defaults_of_base},
      {"optional texts given",
       object(R"("username":"a@b.c","org":"O","syncRoot":"/srv/x","syncZone":"/Z")"),
       with([](Settings& s) {
         s.username = "a@b.c";
         s.org = "O";
         s.sync_root = fs::path("/srv/x");
         s.sync_zone = "/Z";
       })},
      {"values are not normalised",
       R"({"webdavUrl":"https://dav.example.org/","appUrl":"","deviceName":"  PC ","syncRoot":"relative/dir"})",
       with([](Settings& s) {
         // Kept byte for byte: parse_settings keeps the trailing slash, the empty appUrl, the
         // blanks around the name and the relative path as given.
         s.webdav_url = "https://dav.example.org/";
         s.app_url = "";
         s.device_name = "  PC ";
         s.sync_root = fs::path("relative/dir");
       })},
      {"empty lists", object(R"("forcedWritable":[],"forcedReadonly":[])"), defaults_of_base},
      {"unknown keys are skipped with their values",
       object(R"("extra":{"a":[1,2,{"b":null}],"a":true},"extra":3.5e300,"WebdavUrl":5,"theme":"dark")"),
       defaults_of_base},
      {"an unknown key nested as deep as allowed",
       object("\"deep\":" + std::string(63, '[') + std::string(63, ']')), defaults_of_base},
      // Nesting past the limit is refused before anything is read, wherever it is: no file of
      // ours nests like this, and a deep value would exhaust the stack when copied or freed.
      {"an unknown key holding very deep nesting", object("\"deep\":" + std::string(100000, '[') + std::string(100000, ']')),
       std::nullopt, "JSON imbriqué sur plus de 64 niveaux"},
      {"an unknown key nested one level too deep", object("\"deep\":" + std::string(64, '[') + std::string(64, ']')),
       std::nullopt, "JSON imbriqué sur plus de 64 niveaux"},
      {"a required key holding very deep nesting",
       R"({"appUrl":"https://b","deviceName":"PC","webdavUrl":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
       std::nullopt, "JSON imbriqué sur plus de 64 niveaux"},
      {"a list element holding very deep nesting",
       object("\"forcedWritable\":[" + std::string(200000, '[') + std::string(200000, ']') + "]"), std::nullopt,
       "JSON imbriqué sur plus de 64 niveaux"},
      {"a top-level array holding very deep nesting", std::string(200000, '[') + std::string(200000, ']'), std::nullopt,
       "JSON imbriqué sur plus de 64 niveaux"},
      {"a deep nest that is not even closed", object("\"deep\":" + std::string(100000, '{')), std::nullopt,
       "JSON imbriqué sur plus de 64 niveaux"},
      {"a number beyond the reader's range", object(R"("notifications":1e999999)"), std::nullopt, "JSON invalide : "},
      {"a huge integer for a list", object(R"("forcedReadonly":123456789012345678901234567890)"), std::nullopt,
       "forcedReadonly : type incorrect"},
      {"missing webdavUrl", R"({"appUrl":"https://a","deviceName":"PC"})", std::nullopt, "champ webdavUrl manquant"},
      {"missing appUrl", R"({"webdavUrl":"https://a","deviceName":"PC"})", std::nullopt, "champ appUrl manquant"},
      {"missing deviceName", R"({"webdavUrl":"https://a","appUrl":"https://b"})", std::nullopt, "champ deviceName manquant"},
      {"keys compare with letter case", R"({"WebDavUrl":"https://a","appUrl":"https://b","deviceName":"PC"})",
       std::nullopt, "champ webdavUrl manquant"},
      {"a key of the record twice", object(R"("webdavUrl":"https://other")"), std::nullopt, "champ webdavUrl en double"},
      {"an optional key twice", object(R"("username":null,"username":"x")"), std::nullopt, "champ username en double"},
      {"null webdavUrl", R"({"webdavUrl":null,"appUrl":"https://b","deviceName":"PC"})", std::nullopt,
       "webdavUrl : type incorrect (attendu : une chaîne, trouvé : null)"},
      {"null deviceName", R"({"webdavUrl":"https://a","appUrl":"https://b","deviceName":null})", std::nullopt,
       "deviceName : type incorrect (attendu : une chaîne"},
      {"number appUrl", R"({"webdavUrl":"https://a","appUrl":8080,"deviceName":"PC"})", std::nullopt,
       "appUrl : type incorrect (attendu : une chaîne, trouvé : un nombre)"},
      {"number username", object(R"("username":42)"), std::nullopt, "username : type incorrect (attendu : une chaîne ou null, trouvé : un nombre)"},
      {"boolean syncRoot", object(R"("syncRoot":false)"), std::nullopt, "syncRoot : type incorrect (attendu : une chaîne ou null"},
      {"object syncZone", object(R"("syncZone":{})"), std::nullopt, "syncZone : type incorrect (attendu : une chaîne ou null, trouvé : un objet)"},
      {"missing notifications is true", object(R"("forcedReadonly":["/R"])"),
       with([](Settings& s) { s.forced_readonly = {"/R"}; })},
      {"null notifications", object(R"("notifications":null)"), std::nullopt, "notifications : type incorrect (attendu : un booléen, trouvé : null)"},
      {"string notifications", object(R"("notifications":"false")"), std::nullopt, "notifications : type incorrect (attendu : un booléen"},
      {"number notifications", object(R"("notifications":0)"), std::nullopt, "notifications : type incorrect (attendu : un booléen"},
      {"null list", object(R"("forcedWritable":null)"), std::nullopt, "forcedWritable : type incorrect (attendu : un tableau de chaînes, trouvé : null)"},
      {"string list", object(R"("forcedReadonly":"/Z")"), std::nullopt, "forcedReadonly : type incorrect (attendu : un tableau de chaînes"},
      {"a list element that is not a string", object(R"("forcedWritable":["/A",null])"), std::nullopt,
       "forcedWritable[1] : type incorrect (attendu : une chaîne, trouvé : null)"},
      // Array form.
      {"array of 7", R"(["https://dav.example.org","https://app.example.org",null,null,null,null,"PC"])", defaults_of_base},
      {"array of 10",
       R"(["https://dav.example.org","https://app.example.org","a@b.c","O","/srv/x","/Z","PC",["/W"],["/R1","/R2"],false])",
       with([](Settings& s) {
         // Positions 2 to 9 of the array form map in order to username, org, syncRoot, syncZone,
         // deviceName, forcedWritable, forcedReadonly and notifications, as the error rows'
         // element numbers confirm.
         s.username = "a@b.c";
         s.org = "O";
         s.sync_root = fs::path("/srv/x");
         s.sync_zone = "/Z";
         s.forced_writable = {"/W"};
         s.forced_readonly = {"/R1", "/R2"};
         s.notifications = false;
       })},
      {"array of 8", R"(["https://dav.example.org","https://app.example.org",null,null,null,null,"PC",["/W"]])",
       with([](Settings& s) { s.forced_writable = {"/W"}; })},
      {"array of 6", R"(["https://dav.example.org","https://app.example.org",null,null,null,null])", std::nullopt,
       "tableau de 6 éléments : au moins 7 attendus"},
      {"empty array", "[]", std::nullopt, "tableau de 0 éléments"},
      {"array of 11", R"(["https://a","https://b",null,null,null,null,"PC",[],[],true,1])", std::nullopt,
       "tableau de 11 éléments : au plus 10 attendus"},
      {"array with a null required text", R"(["https://a",null,null,null,null,null,"PC"])", std::nullopt,
       "élément 1 (appUrl) : type incorrect (attendu : une chaîne, trouvé : null)"},
      {"array with a null notifications", R"(["https://a","https://b",null,null,null,null,"PC",[],[],null])", std::nullopt,
       "élément 9 (notifications) : type incorrect (attendu : un booléen"},
      {"array with a bad list element", R"(["https://a","https://b",null,null,null,null,"PC",[1]])", std::nullopt,
       "élément 7 (forcedWritable)[0] : type incorrect (attendu : une chaîne"},
      // Other texts.
      {"byte-order mark", "\xEF\xBB\xBF" + object(), std::nullopt, "marque d'ordre des octets"},
      {"empty text", "", std::nullopt, "JSON invalide : "},
      {"blanks only", " \n\t\r ", std::nullopt, "JSON invalide : "},
      {"text after the value", object() + " x", std::nullopt, "JSON invalide : "},
      {"two values", object() + object(), std::nullopt, "JSON invalide : "},
      {"a comment", "/* réglages */" + object(), std::nullopt, "JSON invalide : "},
      {"a trailing comma", std::string("{") + kBase + ",}", std::nullopt, "JSON invalide : "},
      {"a malformed unknown value", object(R"("extra":[1,)"), std::nullopt, "JSON invalide : "},
      {"a string", R"("https://dav.example.org")", std::nullopt, "type incorrect (attendu : un objet ou un tableau, trouvé : une chaîne)"},
      {"a number", "12", std::nullopt, "trouvé : un nombre)"},
      {"true", "true", std::nullopt, "trouvé : un booléen)"},
      {"null", "null", std::nullopt, "trouvé : null)"},
      {"invalid UTF-8 inside a string", object("\"username\":\"\xff\""), std::nullopt, "JSON invalide : "},
      {"a control character inside a string", object("\"username\":\"a\x01\""), std::nullopt, "JSON invalide : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_settings(c.text);
    if (c.accepted) {
      // On failure the parser's own text is printed, which names the offending key or element.
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      EXPECT_EQ(*parsed, *c.accepted);
    } else {
      // ASSERT stops the row here, so error() is never called on a successful result.
      ASSERT_FALSE(parsed.ok());
      // Every rejection, whether syntax, depth, type, duplicate or missing key, is
      // ErrorKind::Other.
      EXPECT_EQ(parsed.error().kind(), ErrorKind::Other);
      // Only a piece of the text is pinned, so the JSON library's wording after "JSON invalide : "
      // may vary.
      EXPECT_NE(parsed.error().text().find(c.fault), std::string::npos) << parsed.error().text();
      // The reader's description, without the library's internal prefix.
      EXPECT_EQ(parsed.error().text().find("[json.exception"), std::string::npos) << parsed.error().text();
    }
  }
}

// device_name_from takes four candidates in priority order (computer name, system host, host name,
// name) and returns the first that is valid UTF-8 and not all blank, untrimmed. When every
// candidate is absent, blank or invalid, it returns "Poste de travail".
TEST(DefaultSettings, DeviceNameSources) {
  struct Case {
    const char* computer_name;
    const char* system_host;
    const char* host_name;
    const char* name;
    const char* expected;
  };
  // Traces: {" \t\n", "host", …} skips the blank first candidate and gives "host"; {"", "", "",
  // "n"} skips the three empty candidates and gives "n". Unicode no-break and ideographic spaces
  // also count as blank.
  const Case cases[] = {
      {"PC-COMPTA", "host", "h", "n", "PC-COMPTA"},
      {" PC ", "host", nullptr, nullptr, " PC "},  // used untrimmed
      {"   ", nullptr, nullptr, "pc", "pc"},
      {" \t\n", "host", nullptr, "pc", "host"},
      {nullptr, "host", "h", "n", "host"},
      {nullptr, nullptr, "h", "n", "h"},
      {"", "", "", "n", "n"},
      {"\xff\xfe", nullptr, "\xc3", "pc", "pc"},     // not UTF-8
      {"\u00a0\u3000", nullptr, nullptr, nullptr, "Poste de travail"},  // Unicode blanks only
      {nullptr, nullptr, nullptr, nullptr, "Poste de travail"},
      {"Poste d'Élise", nullptr, nullptr, nullptr, "Poste d'Élise"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_name_from(c.computer_name, c.system_host, c.host_name, c.name), c.expected);
  }
}

TEST(DefaultSettings, TheRecord) {
  ScopedEnv computer("COMPUTERNAME", "PC-Test");
  Settings s = default_settings();
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(s.webdav_url.rfind("https://", 0), 0u);
  EXPECT_EQ(s.app_url.rfind("https://", 0), 0u);
  for (const auto& url : {s.webdav_url, s.app_url}) {
    EXPECT_EQ(url.find('/', 8), std::string::npos) << url;  // no path, no trailing "/"
  }
  // Every optional text starts empty.
  EXPECT_FALSE(s.username || s.org || s.sync_root || s.sync_zone);
  EXPECT_TRUE(s.forced_writable.empty());
  EXPECT_TRUE(s.forced_readonly.empty());
  EXPECT_TRUE(s.notifications);
  EXPECT_EQ(s.device_name, "PC-Test");
}

TEST(DefaultSettings, WithoutComputerNameTheSystemHostName) {
  // A blank COMPUTERNAME counts as missing, so default_settings falls through to the system host
  // name.
  ScopedEnv computer("COMPUTERNAME", "  ");
  // Zero-filled, and gethostname gets one byte less than the buffer, so the name stays
  // NUL-terminated even when cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The expected value goes through the same selection with the same sources, so the check holds
  // whatever name the machine has.
  EXPECT_EQ(default_settings().device_name, device_name_from(nullptr, host, std::getenv("HOSTNAME"), std::getenv("NAME")));
}

// A temporary home with the configuration folder where the XDG rules put it.
struct ConfigHome : ::testing::Test {
  // Declared before home_env because members are built in declaration order, and home_env reads
  // home.path().
  TempDir home{"tolvrane-home"};
  ScopedEnv home_env{"HOME", home.path().c_str()};
  // Unset, so the default path under HOME/.config applies unless a row sets it.
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv computer_env{"COMPUTERNAME", "PC-Test"};
  fs::path dir() const { return home.path() / ".config" / "com.tolvrane.drive"; }
  fs::path file() const { return dir() / "settings.json"; }
};

TEST_F(ConfigHome, PathsFollowXdg) {
  EXPECT_EQ(*settings_path(), file());
  EXPECT_EQ(*files::config_dir(), dir());
  {
    TempDir xdg;
    // An absolute XDG_CONFIG_HOME replaces HOME/.config as the parent.
    ScopedEnv set("XDG_CONFIG_HOME", xdg.path().c_str());
    EXPECT_EQ(*settings_path(), xdg.path() / "com.tolvrane.drive" / "settings.json");
  }
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");  // ignored, as XDG asks
    EXPECT_EQ(*settings_path(), file());
  }
  {
    // An empty value is treated like an unset one.
    ScopedEnv empty("XDG_CONFIG_HOME", "");
    EXPECT_EQ(*settings_path(), file());
  }
  EXPECT_FALSE(fs::exists(home.path() / ".config"));  // resolving creates nothing
}

TEST_F(ConfigHome, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
  LogCapture capture;
  // Both sides call default_settings under the same environment, so their device names match.
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

// An unusable file gives defaults, exactly one warning from the config target, an untouched file
// and a copy set aside as settings.json.illisible.
TEST_F(ConfigHome, UnusableFilesGiveDefaultsWithOneWarning) {
  struct Case {
    const char* name;
    std::string content;
    std::string fault;  // the description inside the record
  };
  const Case cases[] = {
      {"invalid JSON", "{\"webdavUrl\": ", ""},
      {"missing deviceName", R"({"webdavUrl":"https://a","appUrl":"https://b","notifications":false})",
       "champ deviceName manquant"},
      {"byte-order mark", "\xEF\xBB\xBF" + object(), "le texte commence par une marque d'ordre des octets (BOM)"},
      {"empty file", "", ""},
      {"a key twice", object(R"("appUrl":"https://c")"), "champ appUrl en double"},
      // Well-formed, and the key would be dropped; but no file of ours nests like this.
      {"nested 50,000 deep", object(R"("extra":)" + std::string(50000, '[') + std::string(50000, ']')),
       "JSON imbriqué sur plus de 64 niveaux"},
  };
  const fs::path aside = dir() / "settings.json.illisible";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.content);
    // Cleared before each row so this row's copy is checked; otherwise the keep-first rule below
    // would leave the previous row's copy in place.
    fs::remove(aside);
    LogCapture capture;
    Settings loaded = load_settings();
    EXPECT_EQ(loaded, default_settings());
    EXPECT_EQ(loaded.device_name, "PC-Test");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "tolvrane_drive_lib::config");
    // An empty fault means the expected text is whatever parse_settings reports for that content,
    // so the library's wording is not written out here.
    auto expected_fault = c.fault.empty() ? parse_settings(c.content).error().text() : c.fault;
    EXPECT_EQ(records[0].message, "settings.json illisible (" + expected_fault + ") — réinitialisation");
    EXPECT_EQ(read_file(file()), c.content);  // left as it was
    // ... and kept beside it, since the next settings change rewrites it from the defaults.
    EXPECT_EQ(read_file(aside), c.content);
    // Exactly two entries, the file and its copy, so no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
  }
  // Once: a later unusable file does not replace the first copy.
  write_file(file(), "{");
  LogCapture capture;
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(read_file(aside), cases[std::size(cases) - 1].content);
}

// Text that is not UTF-8, or a folder in place of the file, gives defaults with no warning at all.
TEST_F(ConfigHome, UnreadableFilesGiveDefaultsSilently) {
  // Bytes that are not UTF-8 (even inside an otherwise valid object).
  write_file(file(), object("\"org\":\"Soci\xe9t\xe9\""));
  {
    LogCapture capture;
    EXPECT_EQ(load_settings(), default_settings());
    EXPECT_TRUE(capture.records().empty());
  }
  EXPECT_EQ(read_file(file()), object("\"org\":\"Soci\xe9t\xe9\""));
  // Even the silent case keeps a copy aside.
  EXPECT_EQ(read_file(dir() / "settings.json.illisible"), object("\"org\":\"Soci\xe9t\xe9\""));
  // A folder in place of the file.
  fs::remove(file());
  // Makes a folder at the very path of settings.json.
  fs::create_directories(file());
  LogCapture capture;
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_TRUE(capture.records().empty());
}

// Reading neither normalises values nor rewrites the file: the unknown key stays on disk and
// nothing is logged.
TEST_F(ConfigHome, AValidFileIsReadUnchanged) {
  std::string text = R"({"webdavUrl":"https://dav.example.org/","appUrl":"https://a","deviceName":" X ","unknown":1,"username":null})";
  write_file(file(), text);
  LogCapture capture;
  Settings loaded = load_settings();
  EXPECT_EQ(loaded.webdav_url, "https://dav.example.org/");
  EXPECT_EQ(loaded.device_name, " X ");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(ConfigHome, SaveWritesTheGoldenLayoutAndReadsBack) {
  struct Case {
    const char* fixture;
    Settings record;
  };
  Settings defaults = default_settings();
  defaults.webdav_url = "https://drive.tolvrane.com";  // the fixture's hosts, whatever the build chose
  defaults.app_url = "https://app.tolvrane.com";
  const Case cases[] = {{"defaults.json", defaults}, {"full.json", full_record()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Removing the whole folder each row checks that save_settings creates the missing parents.
    fs::remove_all(home.path() / ".config");
    ASSERT_TRUE(save_settings(c.record).ok());  // creates the missing folders
    std::string golden = read_file(test::source_dir() / "tests/fixtures/settings" / c.fixture);
    ASSERT_FALSE(golden.empty());
    // format_settings alone produces the golden text, so the write adds no bytes of its own.
    EXPECT_EQ(format_settings(c.record), golden);
    EXPECT_EQ(read_file(file()), golden);
    EXPECT_EQ(load_settings(), c.record);
    // Nothing but the file is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
  }
}

TEST_F(ConfigHome, SaveReplacesWhateverWasThere) {
  // A longer file with an unknown key: the new text replaces it whole, the key is dropped.
  std::string old = object(R"("unknown":")" + std::string(5000, 'x') + R"(","username":"old@x")");
  write_file(file(), old);
  Settings loaded = load_settings();
  EXPECT_EQ(loaded.username, "old@x");
  // Clearing a value checks that an absent username is written and read back as absent.
  loaded.username.reset();
  ASSERT_TRUE(save_settings(loaded).ok());
  EXPECT_EQ(read_file(file()), format_settings(loaded));
  EXPECT_EQ(read_file(file()).find("unknown"), std::string::npos);
  EXPECT_EQ(load_settings(), loaded);
}

TEST_F(ConfigHome, AWriteThatFailsHalfWayLeavesThePreviousFile) {
  // The file system refuses the text past 100 bytes (as a full disk would): the old settings
  // stay whole and no temporary file is left.
  Settings previous = base();
  ASSERT_TRUE(save_settings(previous).ok());
  const std::string before = read_file(file());
  Settings bigger = base();
  bigger.device_name = std::string(5000, 'x');

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, going past the size limit makes the write fail with an error instead of
  // the signal ending the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // The limit is the old file's size plus 100 bytes. The base record fits, but the 5000-character
  // device name pushes the new text past it.
  small.rlim_cur = before.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto status = save_settings(bigger);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(status.ok());
  // "File too large" is the system's text for the size-limit error, appended after the target
  // path.
  EXPECT_EQ(status.error().message(), "écriture de " + file().string() + " : File too large");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(load_settings(), previous);
  // One entry only: the temporary file from the failed write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigHome, TheFileAndItsFolderAreTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // Each mask, including 0 which masks nothing, must still give 0700 folders and a 0600 file.
    test::ScopedUmask umask(mask);
    fs::remove_all(home.path() / ".config");
    ASSERT_TRUE(save_settings(base()).ok());
    // The .config parent created by the save is private too, not only the app's own folder.
    EXPECT_EQ(mode_of(home.path() / ".config"), 0700u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    // An older, wider file is narrowed by the next save (its folder, by the next start).
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    ASSERT_TRUE(save_settings(base()).ok());
    EXPECT_EQ(mode_of(file()), 0600u);
  }
}

TEST_F(ConfigHome, SaveMakesTheFilePrivateAndWritesThroughALink) {
  ASSERT_TRUE(save_settings(base()).ok());
  // Widened by hand so the next save has something to narrow.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  Settings changed = base();
  changed.notifications = false;
  ASSERT_TRUE(save_settings(changed).ok());
  EXPECT_EQ(mode_of(file()), 0600u);

  // settings.json kept elsewhere and linked into the folder: the link stays, its target changes.
  TempDir elsewhere;
  fs::path real = elsewhere.path() / "mine.json";
  fs::rename(file(), real);
  // settings.json becomes a link to a file kept outside the folder.
  fs::create_symlink(real, file());
  changed.device_name = "through the link";
  ASSERT_TRUE(save_settings(changed).ok());
  // The link itself survives the save; only its target's content changes.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(real), format_settings(changed));
  EXPECT_EQ(load_settings(), changed);
  // The target's folder holds just the target, so the write left no temporary file there either.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigHome, SaveFailures) {
  // A text that is not UTF-8 cannot be written; the file is not touched.
  write_file(file(), "previous");
  Settings bad = base();
  // A path that is not UTF-8 fails at serialisation, before the existing file is touched.
  bad.sync_root = fs::path("/home/m/\xff");
  auto status = save_settings(bad);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Other);
  EXPECT_EQ(status.error().message(), "sérialisation des réglages : le chemin syncRoot n'est pas un texte UTF-8 valide");
  EXPECT_EQ(read_file(file()), "previous");

  // A folder in place of settings.json: the write fails and leaves no temporary file behind.
  fs::remove(file());
  // A non-empty folder in place of the file, which the final rename cannot replace.
  fs::create_directories(file() / "inside");
  status = save_settings(base());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Other);
  EXPECT_EQ(status.error().message().rfind("écriture de " + file().string() + " : ", 0), 0u) << status.error().message();
  // Only that folder remains, so the temporary file was cleaned up after the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(file() / "inside"));

  // A configuration folder that cannot be created.
  fs::remove_all(home.path() / ".config");
  // A regular file named .config blocks folder creation, so the error starts with "création de"
  // and the app folder path.
  write_file(home.path() / ".config", "a file where the folder should be");
  status = save_settings(base());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().rfind("création de " + dir().string() + " : ", 0), 0u) << status.error().message();
}

}  // namespace
}  // namespace tolvrane
