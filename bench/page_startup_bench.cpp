// Time until the page is interactive (the sign-in form is on screen, so the bundle has run,
// asked for the session and drawn the answer) in the real program, against a bare WebKitGTK
// window that shows the same embedded page and answers get_session itself. Both are started and
// watched the same way, through WebKitWebDriver under one private X server, alternately, each
// start in a fresh temporary HOME.
//
//   bench_page_startup_bench            the comparison (Google Benchmark, wall time per start)
//   bench_page_startup_bench --bare     the bare window itself (started by the driver)

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bare_scheme.h"
#include "e2e/harness.h"
#include "paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tolvrane::e2e;

// ---- the bare window -------------------------------------------------------------------------

// Every command gets the signed-out session: the page asks only get_session before it draws.
gboolean bare_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  static const char* kAnswer =
      R"({"ok":true,"value":{"connected":false,"username":null,"org":null,"webdavUrl":"https://dav.example.org",)"
      R"("appUrl":"https://app.example.org","deviceName":"poste","syncRoot":null,"syncZone":null,"notifications":true}})";
  // The answer lives in the page's own script context.
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), kAnswer);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

WebKitWebView* g_bare_view = nullptr;

// Like the program's view, this one stays on its own page.
gboolean bare_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  const char* uri = webkit_uri_request_get_uri(
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav)));
  if (uri != nullptr && g_str_has_prefix(uri, "tolvrane://")) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* bare_create_view(WebKitAutomationSession*, gpointer) { return g_bare_view; }

void bare_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(bare_create_view), nullptr);
}

int run_bare(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "tolvrane", tolvrane::bench::serve_embedded_file, nullptr, nullptr);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(bare_automation), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolvrane", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tolvrane", G_CALLBACK(bare_message), nullptr);
  g_bare_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "is-controlled-by-automation", TRUE, nullptr));
  g_signal_connect(g_bare_view, "decide-policy", G_CALLBACK(bare_policy), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_bare_view));
  webkit_web_view_load_uri(g_bare_view, "tolvrane://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- the comparison --------------------------------------------------------------------------

std::string g_self;
XServer* g_x = nullptr;

// Seconds from asking the driver for a session (which starts the program) until the sign-in
// form is in the document.
double time_to_interactive(const std::string& binary, const std::vector<std::string>& args) {
  tolvrane::test::TempDir home("tolvrane-page-startup");
  Env env = base_env(home.path());
  env["DISPLAY"] = g_x->display();
  env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  WebDriver driver(env, home.path() / "webdriver.log");
  const auto start = Clock::now();
  driver.new_session(binary, args);
  double seconds = -1;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    if (driver.execute("return !!document.querySelector('.login-form');") == true) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string seen;
  if (seconds < 0) seen = driver.execute("return location.href;").dump();
  driver.delete_session();
  if (seconds < 0) throw std::runtime_error("the sign-in form never appeared in " + binary + " (" + seen + ")");
  return seconds;
}

void BM_InteractiveProgramVersusBareWindow(benchmark::State& state) {
  const std::string program = (tolvrane::test::binary_dir() / "tolvrane-drive").string();
  std::vector<double> bare_times, program_times;
  for (auto _ : state) {
    try {
      bare_times.push_back(time_to_interactive(g_self, {"--bare"}));
      program_times.push_back(time_to_interactive(program, {"--automation"}));
      state.SetIterationTime(program_times.back());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double b = median(bare_times), p = median(program_times);
  state.counters["bare_median_ms"] = b * 1000;
  state.counters["program_median_ms"] = p * 1000;
  state.counters["ratio"] = b > 0 ? p / b : 0;
}

BENCHMARK(BM_InteractiveProgramVersusBareWindow)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The driver may put arguments of its own before ours.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--bare") return run_bare(argc, argv);
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  g_self.assign(self, static_cast<size_t>(n));
  XServer x;
  g_x = &x;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
