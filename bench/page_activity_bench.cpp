// The frame rate of the real web view while a pass downloads 10,000 small files, on Activité
// (the list that every "sync:activity" event changes) and, for comparison, on Accueil. The
// program runs signed in to a real Apache drive under a private X server; the page counts its
// own frames (requestAnimationFrame) from the pass's first activity to its last.
//
//   bench_page_activity_bench [files]     prints the figures; exits 1 when Activité draws fewer
//                                          than 30 frames a second

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/drive_world.h"

using namespace tolvrane;
using namespace tolvrane::e2e;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Counts the page's frames and the activities it is sent, with the time of each; the engine's
// events go on to the page as before.
constexpr const char* kCount = R"js(
if (!window.__bench_dispatch) {
  window.__bench_dispatch = window.__tolvrane_dispatch;
  window.__tolvrane_dispatch = (event, text) => {
    if (event === 'sync:activity' && window.__bench) window.__bench.activities.push(performance.now());
    return window.__bench_dispatch(event, text);
  };
}
window.__bench = {frames: [], activities: []};
const tick = (t) => { if (!window.__bench) return; window.__bench.frames.push(t); requestAnimationFrame(tick); };
requestAnimationFrame(tick);
return true;
)js";

// From the first activity to the last: frames a second, median and longest gap between frames.
constexpr const char* kFigures = R"js(
const b = window.__bench; window.__bench = null;
const a = b.activities; if (a.length < 2) return null;
const from = a[0], to = a[a.length - 1];
const f = b.frames.filter(t => t >= from && t <= to);
const gaps = f.slice(1).map((t, i) => t - f[i]).sort((x, y) => x - y);
return {activities: a.length, seconds: (to - from) / 1000, fps: (f.length - 1) / ((to - from) / 1000),
        median: gaps.length ? gaps[Math.floor(gaps.length / 2)] : 0, longest: gaps.length ? gaps[gaps.length - 1] : 0};
)js";

bool idle(DriveWorld& w) {
  return w.wait_for("return !document.querySelector('.sidebar-foot .dot.busy') && (window.__e2e_latest || 0) > 0;",
                    600s);
}

// One pass over `count` new files of the drive, drawn on the page `nav`.
json measure(DriveWorld& w, const std::string& nav, const std::string& batch, int count) {
  for (int i = 0; i < count; ++i) {
    w.drive().write_file("Grand/" + batch + "/lot-" + std::to_string(i / 100) + "/fichier-" + std::to_string(100000 + i) + ".txt",
                         "x");
  }
  w.click(".nav-item .nav-label", nav);
  w.js(kCount);
  w.click(".topbar-right .btn", "Synchroniser");
  // The pass has begun once the button says so; it has ended when the dot is no longer busy.
  w.wait_for("return !!document.querySelector('.sidebar-foot .dot.busy');", 60s);
  if (!idle(w)) return nullptr;
  return w.js(kFigures);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
  test::TempDir local{"tolvrane-bench-activity"};
  Settings s;
  s.app_url = "https://app.example.org";
  s.device_name = "poste-bench";
  s.notifications = false;
  s.sync_zone = "/Grand";
  s.sync_root = (local.path() / "Grand").string();
  std::filesystem::create_directories(local.path() / "Grand");
  DriveWorld::Options options;
  options.settings = s;
  DriveWorld w(TOLVRANE_EXECUTABLE, options);
  w.drive().make_dir("Grand");
  w.sign_in();
  w.resize(1180, 760);
  // The first pass finds nothing to do.
  if (!idle(w)) {
    std::printf("the first pass did not end\n");
    return 1;
  }

  const json activity = measure(w, "Activité", "a", files);
  const json home = measure(w, "Accueil", "b", files);
  if (activity.is_null() || home.is_null()) {
    std::printf("a pass did not end, or sent no activity\n");
    return 1;
  }
  for (const auto& [page, r] : {std::pair{"Activité", activity}, std::pair{"Accueil", home}}) {
    std::printf("%-9s %d activities in %.1f s: %.1f frames/s, median frame gap %.1f ms, longest %.1f ms\n", page,
                r["activities"].get<int>(), r["seconds"].get<double>(), r["fps"].get<double>(), r["median"].get<double>(),
                r["longest"].get<double>());
  }
  const bool ok = activity["fps"].get<double>() >= 30;
  std::printf("%s (goal: Activité >= 30 frames/s)\n", ok ? "goal met" : "GOAL MISSED");
  return ok ? 0 : 1;
}
