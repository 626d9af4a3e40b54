// The settings, home and activity pages in the real program, signed in to a real Apache drive:
// the local folder chosen through the chooser and a zone, whose first pass fills the folder and
// shows on the activity page; notifications and write rights as settings.json and the home cards
// see them; launch at login; the server addresses moved to a second drive and back; sign-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/drive_world.h"
#include "e2e/fixed_folder.h"
#include "file_helpers.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Created in SetUpTestSuite and deleted in TearDownTestSuite; every helper below goes through it.
DriveWorld* world = nullptr;
// Held while this suite owns its fixed folder.
FixedFolder* fixed_folder = nullptr;
// The fixed folder path, set in SetUpTestSuite and given to the chooser as its only reply.
fs::path local_folder;


// Read afresh on each call, so it shows what the program has written by that moment.
json settings_json() { return json::parse(test::read_file(world->settings_file())); }

// Opens the settings page through the sidebar. Returns true once its zone select is in the
// document, false if it never appears.
bool at_settings() {
  world->click(".nav-item .nav-label", "Réglages");
  return world->wait_for("return !!document.querySelector('.settings select');");
}

// The text of the settings row whose key is `key`.
std::string row_text(const std::string& key) {
  // The key text must match exactly; the value is the whole text of the row-val element, nested
  // parts included.
  return world
      ->js("const r = [...document.querySelectorAll('.settings .row')].find(r => r.querySelector('.row-key').textContent === arguments[0]);"
           "return r ? r.querySelector('.row-val').textContent : null;",
           json::array({key}))
      .get<std::string>();
}

// Waits until an enabled button with exactly that label sits in a row with that key, then clicks
// it. An empty key picks rows whose key text is empty, which is where "Choisir…" and "Enregistrer"
// are found. Returns false when no such button shows up before the deadline.
bool row_button(const std::string& key, const std::string& label) {
  return world->wait_for_args("const [key, label] = arguments;"
                              "const b = [...document.querySelectorAll('.settings .row')]"
                              " .filter(r => r.querySelector('.row-key').textContent === key)"
                              " .flatMap(r => [...r.querySelectorAll('button')]).find(b => b.textContent === label);"
                              "if (!b || b.disabled) return false; b.click(); return true;",
                              json::array({key, label}));
}

// The value goes in through the HTMLSelectElement prototype's setter, followed by a bubbling
// change event, as when the user picks an entry. Returns true only when the script ran to its end.
bool choose_zone(const std::string& path) {
  return world->js("const s = document.querySelector('.settings select');"
                   "const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
                   "set.call(s, arguments[0]); s.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                   json::array({path})) == true;
}

// The meta line of the home card with that name, or an empty text when no such card is drawn.
std::string card_meta(const std::string& name) {
  return world
      ->js("const c = [...document.querySelectorAll('.zone-card')].find(c => c.querySelector('.card-name').textContent === arguments[0]);"
           "return c ? c.querySelector('.card-meta').textContent : '';",
           json::array({name}))
      .get<std::string>();
}

// The home cards follow a write-right change once the drive browser's own listing of the zones
// has answered, which may come after the cards of the previous listing are drawn.
bool card_meta_becomes(const std::string& name, const std::string& meta) {
  return world->wait_for_args(
      "const [name, meta] = arguments;"
      "const c = [...document.querySelectorAll('.zone-card')].find(c => c.querySelector('.card-name').textContent === name);"
      "return !!c && c.querySelector('.card-meta').textContent === meta;",
      json::array({name, meta}));
}


}  // namespace

class SettingsEndToEnd : public ::testing::Test {
 protected:
  // Order matters here. The fixed folder is taken before the program starts, and the drive is
  // filled before sign-in so the first listing sees both zones, Equipe and Compta. The later tests
  // count on exactly those two zone cards.
  static void SetUpTestSuite() {
    DriveWorld::Options options;
    options.settings.app_url = "https://app.example.org";
    options.settings.device_name = "poste-e2e";
    options.settings.notifications = true;
    // Only the folder chooser of "Choisir…" is opened in this suite.
    // A fixed path: the sidebar and the settings page show it in the screenshots.
    local_folder = "/tmp/tolvrane-e2e-settings/Tolvrane";
    fixed_folder = new FixedFolder(local_folder);
    // The one reply the chooser will get: an array holding the folder path.
    options.dialog_replies = {json::array({local_folder.string()})};
    world = new DriveWorld(TOLVRANE_EXECUTABLE, options);
    auto& drive = world->drive();
    // Equipe gets one file at its top and one in a subfolder; Compta stays empty.
    drive.write_file("Equipe/budget.csv", "a;b\n");
    drive.write_file("Equipe/Réunions/compte rendu.txt", "cr\n");
    drive.make_dir("Compta");
    world->sign_in();
  }

  // The program is deleted first, so it has ended before the fixed folder is let go.
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
    delete fixed_folder;
    fixed_folder = nullptr;
  }
};

// The zone is chosen first and the folder second; the folder choice starts the first pass.
TEST_F(SettingsEndToEnd, AFolderAndAZoneChosenHereAreFilledByTheFirstPass) {
  ASSERT_TRUE(at_settings());
  // Before any choice, the row says that no folder is chosen.
  EXPECT_EQ(row_text("Dossier local"), "Aucun dossier choisi");
  ASSERT_TRUE(choose_zone("/Equipe"));
  // The select turns back on once the choice is stored, and only then is settings.json read.
  ASSERT_TRUE(world->wait_for("return document.querySelector('.settings select').value === '/Equipe' &&"
                              " !document.querySelector('.settings select').disabled;"));
  EXPECT_EQ(settings_json()["syncZone"], "/Equipe");

  // "Choisir…" sits in a row with an empty key.
  ASSERT_TRUE(row_button("", "Choisir…"));
  // The path goes through a json dump so it enters the script as a quoted, escaped literal.
  ASSERT_TRUE(world->wait_for("return [...document.querySelectorAll('.settings .row-val')].some(v => v.textContent === " +
                              json(local_folder.string()).dump() + ");"));
  EXPECT_EQ(settings_json()["syncRoot"], local_folder.string());

  // The pass that the choice started brings both files.
  wait_for_event([&] { return fs::exists(local_folder / "Réunions" / "compte rendu.txt"); });
  EXPECT_EQ(test::read_file(local_folder / "budget.csv"), "a;b\n");
  EXPECT_EQ(test::read_file(local_folder / "Réunions" / "compte rendu.txt"), "cr\n");

  ASSERT_TRUE(world->click(".nav-item .nav-label", "Activité"));
  // At least three rows: the two files received and the folder created.
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.activity-row').length >= 3;"));
  const auto metas = world->texts(".activity-text .card-meta");
  EXPECT_NE(std::find(metas.begin(), metas.end(), "Reçu du drive · /Equipe/budget.csv"), metas.end());
  EXPECT_NE(std::find(metas.begin(), metas.end(), "Dossier créé · /Equipe/Réunions"), metas.end());
}

TEST_F(SettingsEndToEnd, NotificationsOffReachSettingsJson) {
  ASSERT_TRUE(at_settings());
  // notifications was set true in the suite's options, and the click below must turn it to false
  // in the file.
  ASSERT_EQ(settings_json()["notifications"], true);
  ASSERT_TRUE(row_button("Prévenir sur le bureau", "Désactiver"));
  // The row now offering "Activer" shows that the switch went through.
  ASSERT_TRUE(world->wait_for("return !![...document.querySelectorAll('.settings .row')].find(r =>"
                              " r.textContent.startsWith('Prévenir sur le bureau') && r.textContent.includes('Activer'));"));
  EXPECT_EQ(settings_json()["notifications"], false);
}

TEST_F(SettingsEndToEnd, AForcedWriteRightChangesTheZoneCard) {
  ASSERT_TRUE(at_settings());
  // Apache announces no PUT: "Compta" reads as read-only until the user forces it.
  const std::string block = "[...document.querySelectorAll('.rights-block')].find(b => b.dataset.zone === '/Compta')";
  ASSERT_TRUE(world->wait_for("return !!" + block + ";"));
  EXPECT_EQ(world->js("return " + block + ".querySelector('.badge').textContent;"), "Lecture seule");
  // The block shows the Allow header that the server sent.
  EXPECT_EQ(world->js("return " + block + ".querySelector('.allow-header').textContent.startsWith('Allow: ');"), true);
  ASSERT_TRUE(world->js("[...(" + block + ").querySelectorAll('button')].find(b => b.textContent === \"Forcer l'écriture\").click();"
                        " return true;") == true);
  ASSERT_TRUE(world->wait_for("return " + block + ".querySelector('.badge').textContent === 'Écriture forcée';"));
  // The forced zone is stored as the only item of forcedWritable.
  EXPECT_EQ(settings_json()["forcedWritable"], json::array({"/Compta"}));

  ASSERT_TRUE(world->click(".nav-item .nav-label", "Accueil"));
  // Two cards are expected: Equipe and Compta.
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.zone-card').length === 2;"));
  EXPECT_TRUE(card_meta_becomes("Compta", "Lecture et écriture")) << card_meta("Compta");
  // Equipe stays read-only and shows as synchronised because the first test made it the sync zone,
  // so this check counts on that test having run.
  EXPECT_EQ(card_meta("Equipe"), "Lecture seule · dépôt sur demande · synchronisé");

  ASSERT_TRUE(at_settings());
  ASSERT_TRUE(world->wait_for("return !!" + block + ";"));
  // "Suivre le serveur" drops the forcing, and the badge goes back to what the server allows.
  ASSERT_TRUE(world->js("[...(" + block + ").querySelectorAll('button')].find(b => b.textContent === 'Suivre le serveur').click();"
                        " return true;") == true);
  ASSERT_TRUE(world->wait_for("return " + block + ".querySelector('.badge').textContent === 'Lecture seule';"));
  // The list is kept as an empty array rather than removed.
  EXPECT_EQ(settings_json()["forcedWritable"], json::array());
  ASSERT_TRUE(world->click(".nav-item .nav-label", "Accueil"));
  ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.zone-card').length === 2;"));
  EXPECT_TRUE(card_meta_becomes("Compta", "Lecture seule · dépôt sur demande")) << card_meta("Compta");
}

TEST_F(SettingsEndToEnd, LaunchAtLoginCreatesAndRemovesTheAutostartEntry) {
  // world->home() is the temporary home, so the entry lands in its own config folder.
  const fs::path entry = world->home() / "config" / "autostart" / "com.tolvrane.drive.desktop";
  ASSERT_TRUE(at_settings());
  ASSERT_TRUE(world->wait_for("return [...document.querySelectorAll('.settings .row-key')].some(k => k.textContent === 'Démarrer avec la session');"));
  // find returning 0 means the row text starts with "Désactivé".
  EXPECT_EQ(row_text("Démarrer avec la session").find("Désactivé"), 0u);
  ASSERT_TRUE(row_button("Démarrer avec la session", "Activer"));
  ASSERT_TRUE(world->wait_for("return !![...document.querySelectorAll('.settings .row')].find(r =>"
                              " r.textContent.startsWith('Démarrer avec la session') && r.textContent.includes('Désactiver'));"));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_NE(test::read_file(entry).find("Exec="), std::string::npos);
  ASSERT_TRUE(row_button("Démarrer avec la session", "Désactiver"));
  ASSERT_TRUE(world->wait_for("return !![...document.querySelectorAll('.settings .row')].find(r =>"
                              " r.textContent.startsWith('Démarrer avec la session') && r.textContent.includes('Activer'));"));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(SettingsEndToEnd, TheServerAddressesMoveToASecondDriveAndBack) {
  // A second Apache drive with the same user and token, holding only an Archives folder.
  test::ApacheServer second({"", world->drive().user(), world->drive().token()});
  const std::string second_url = second.start();
  second.make_dir("Archives");
  const std::string first_url = world->drive().base_url();
  // A script expression for the field inputs; the first one holds the WebDAV address.
  const std::string inputs = "document.querySelectorAll('.settings .field .input')";

  ASSERT_TRUE(at_settings());
  // Spaces around the address and a trailing slash are typed on purpose. The stored webdavUrl must
  // equal second_url exactly, so the program has to trim them.
  ASSERT_TRUE(world->js("const i = " + inputs + "[0]; const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                        " set.call(i, arguments[0]); i.dispatchEvent(new Event('input', {bubbles: true})); return true;",
                        json::array({"  " + second_url + "/ "})) == true);
  ASSERT_TRUE(row_button("", "Enregistrer"));
  // The sidebar lists Archives once the program reads the second drive. On timeout, the page's
  // error alert, if there is one, is printed.
  ASSERT_TRUE(world->wait_for("return [...document.querySelectorAll('.nav-item .nav-label')].some(l => l.textContent === 'Archives');"))
      << world->js("const a = document.querySelector('.alert-error'); return a ? a.textContent : 'no error shown';");
  EXPECT_EQ(settings_json()["webdavUrl"], second_url);

  // Back to the first address, given exactly as the drive reports it. Equipe reappearing in the
  // sidebar shows that the first drive is read again.
  ASSERT_TRUE(world->js("const i = " + inputs + "[0]; const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                        " set.call(i, arguments[0]); i.dispatchEvent(new Event('input', {bubbles: true})); return true;",
                        json::array({first_url})) == true);
  ASSERT_TRUE(row_button("", "Enregistrer"));
  ASSERT_TRUE(world->wait_for("return [...document.querySelectorAll('.nav-item .nav-label')].some(l => l.textContent === 'Equipe');"));
  EXPECT_EQ(settings_json()["webdavUrl"], first_url);
}

TEST_F(SettingsEndToEnd, Screens) {
  // The default window size and the smallest one, each taken in turn.
  for (auto [w, h] : {std::pair{1180, 760}, std::pair{940, 600}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    ASSERT_TRUE(world->resize(w, h));
    // The clock is frozen before each set of shots so the times shown match the stored images.
    world->freeze_clock();
    ASSERT_TRUE(at_settings());
    // No spinner may be left in a row value, so the shot is not taken while the page is still
    // loading.
    ASSERT_TRUE(world->wait_for("return !!document.querySelector('.rights-block') && !document.querySelector('.settings .row-val .spinner');"));
    // Passes only when check_screenshot returns an empty text.
    EXPECT_EQ(world->check_screenshot("settings-" + size), "");
    ASSERT_TRUE(world->click(".nav-item .nav-label", "Accueil"));
    ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.zone-card').length === 2;"));
    EXPECT_EQ(world->check_screenshot("home-" + size), "");
    ASSERT_TRUE(world->click(".nav-item .nav-label", "Activité"));
    // The activity rows come from the first test's pass.
    ASSERT_TRUE(world->wait_for("return document.querySelectorAll('.activity-row').length >= 3;"));
    EXPECT_EQ(world->check_screenshot("activity-" + size), "");
  }
}

// Last (the suite runs in order): the program is signed out afterwards.
TEST_F(SettingsEndToEnd, SignOutLandsOnTheSignInScreenWithTheEmailKept) {
  ASSERT_TRUE(at_settings());
  // The button sits in the row keyed "Révoquer l'accès".
  ASSERT_TRUE(row_button("Révoquer l'accès", "Se déconnecter"));
  ASSERT_TRUE(world->wait_for("return !!document.querySelector('.login');"));
  // The sign-in form comes up already filled with the drive's user.
  EXPECT_EQ(world->js("return document.querySelector('.login input[type=email]').value;"), world->drive().user());
  // Passes when username is gone from the file or is no longer a text.
  EXPECT_FALSE(settings_json().contains("username") && settings_json()["username"].is_string());
}
