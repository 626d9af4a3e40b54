// The file table in the real web view: from the list_dir answer to the painted table for a
// folder of 10,000 entries against one of 100 (the table is virtualised, so its cost must not grow
// with the folder), and the number of rows in the document while the large folder is scrolled
// from top to bottom. The program runs signed in to a real Apache drive under a private X server.
//
//   bench_page_table_bench [runs]     prints the figures; exits 1 when a goal is missed

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/drive_world.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;

namespace {

constexpr int kLarge = 10000;
constexpr int kSmall = 100;

// Wraps the page's message handler so that the answer of the next list_dir call is timed: from
// the moment its reply arrives to the frame after the one in which the rows were first drawn.
constexpr const char* kInstrument = R"js(
const h = window.webkit.messageHandlers.tolvrane;
if (!h.__timed) {
  const post = h.postMessage.bind(h);
  h.__timed = true;
  h.postMessage = (message) => {
    const reply = post(message);
    let cmd = '';
    try { cmd = JSON.parse(message).cmd; } catch (e) {}
    if (cmd === 'list_dir') {
      Promise.resolve(reply).then(() => {
        const t0 = performance.now();
        const tick = () => {
          if (document.querySelector('.table-row') && !document.querySelector('.content .state'))
            requestAnimationFrame(() => { window.__painted = performance.now() - t0; });
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
    }
    return reply;
  };
}
window.__painted = null;
return true;
)js";

double time_listing(DriveWorld& w, const std::string& zone) {
  w.click(".nav-item .nav-label", "Accueil");
  w.wait_for("return document.querySelector('.content h1') && document.querySelector('.content h1').textContent === 'Accueil';");
  w.js(kInstrument);
  w.click(".nav-item .nav-label", zone);
  if (!w.wait_for("return window.__painted !== null;", std::chrono::seconds(60))) return -1;
  return w.js("return window.__painted;").get<double>();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  Settings s;
  s.app_url = "https://app.example.org";
  s.device_name = "poste-bench";
  s.notifications = false;
  s.sync_zone = "/Grand";
  DriveWorld::Options options;
  options.settings = s;
  DriveWorld w(TOLVRANE_EXECUTABLE, options);
  for (int i = 0; i < kLarge; ++i) w.drive().write_file("Grand/fichier-" + std::to_string(100000 + i) + ".txt", "x");
  for (int i = 0; i < kSmall; ++i) w.drive().write_file("Petit/fichier-" + std::to_string(100000 + i) + ".txt", "x");
  w.sign_in();
  w.resize(1180, 760);

  std::vector<double> large, small;
  // One of each first, not counted: the engine's first layout of the table is a warm-up.
  time_listing(w, "Grand");
  time_listing(w, "Petit");
  for (int i = 0; i < runs; ++i) {
    large.push_back(time_listing(w, "Grand"));
    small.push_back(time_listing(w, "Petit"));
  }
  const double l = median(large), m = median(small);

  // Scroll the large folder end to end in steps of several screens (the driver gives a script
  // 30 s), counting the rows in the document after each.
  time_listing(w, "Grand");
  const json scroll = w.driver().execute_async(R"js(
const done = arguments[0];
const content = document.querySelector('.content');
let most = 0, steps = 0;
const step = () => {
  most = Math.max(most, document.querySelectorAll('.table-row').length);
  if (content.scrollTop + content.clientHeight >= content.scrollHeight - 1) {
    const last = [...document.querySelectorAll('.table-row')].map(r => r.dataset.path).sort().pop();
    return done({most, steps, last, height: content.clientHeight});
  }
  content.scrollTop += content.clientHeight * 4.5;
  steps++;
  requestAnimationFrame(() => requestAnimationFrame(step));
};
step();
)js");

  const int most = scroll["most"].get<int>();
  const int visible = (scroll["height"].get<int>() + 48) / 49;
  const int bound = visible + 2 * 8 + 2;
  std::printf("list_dir answer to painted table (median of %d): %d entries %.1f ms, %d entries %.1f ms, ratio %.2f (goal <= 2)\n",
              runs, kLarge, l, kSmall, m, l / m);
  std::printf("scrolled end to end in %d steps: at most %d rows in the document (bound %d), last row %s\n",
              scroll["steps"].get<int>(), most, bound, scroll["last"].get<std::string>().c_str());
  const bool ok = l > 0 && m > 0 && l <= 2 * m && most <= bound &&
                  scroll["last"].get<std::string>() == "/Grand/fichier-" + std::to_string(100000 + kLarge - 1) + ".txt";
  std::printf("%s\n", ok ? "goals met" : "GOAL MISSED");
  return ok ? 0 : 1;
}
