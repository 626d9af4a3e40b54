// Headless pass runner: runs sync passes through the real engine against a drive and prints each
// pass's report and time. For benchmarks and manual checks; not part of the agent.
//
//   bench_pass_runner --url URL --user NAME --root DIR --zone /Zone [--token TOKEN]
//                     [--state FILE] [--device NAME] [--passes N] [--activities] [--log FILE]
//
// --log appends the engine's own records (each HTTP exchange, every warning) and each activity,
// stamped to the microsecond in seconds since 1970, to FILE: what one pass did to each file can
// then be followed beside what other programs did to it.
// Without --state, the rows live in a file of the temporary folder named after the address,
// the zone and the local folder.
// The token is read from TOLVRANE_TOKEN when --token is not given, so it stays out of `ps`.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "error.h"
#include "log.h"
#include "state/store.h"
#include "sync/events.h"
#include "sync/pass.h"
#include "webdav/client.h"

namespace {

using namespace tolvrane;

class CountingEvents : public SyncEvents {
 public:
  CountingEvents(bool print, std::shared_ptr<spdlog::logger> log) : print_(print), log_(std::move(log)) {}
  void emit_activity(const Activity& activity) override {
    activities_ += 1;
    if (print_) {
      std::lock_guard lock(mutex_);
      std::cout << "  " << dump_json(to_json(activity)) << "\n";
    }
    if (log_) log_->info("activity {} {}", activity_kind_name(activity.kind), activity.path);
  }
  void emit_progress(const TransferProgress&) override { progress_ += 1; }
  std::uint64_t take_activities() { return activities_.exchange(0); }
  std::uint64_t take_progress() { return progress_.exchange(0); }

 private:
  bool print_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> activities_{0};
  std::atomic<std::uint64_t> progress_{0};
};

int usage() {
  std::cerr << "usage: bench_pass_runner --url URL --user NAME --root DIR --zone /Zone [--token TOKEN]\n"
               "                         [--state FILE] [--device NAME] [--passes N] [--activities] [--log FILE]\n"
               "The token comes from TOLVRANE_TOKEN when --token is not given.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string user;
  std::string token;
  std::string root;
  std::string zone;
  std::string state;
  std::string log_file;
  std::string device = "banc";
  long passes = 1;
  bool print_activities = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--activities") {
      print_activities = true;
      continue;
    }
    if (arg == "--url" || arg == "--user" || arg == "--token" || arg == "--root" || arg == "--zone" ||
        arg == "--state" || arg == "--device" || arg == "--passes" || arg == "--log") {
      v = value();
      if (v == nullptr) {
        return usage();
      }
    } else {
      return usage();
    }
    if (arg == "--url") url = v;
    else if (arg == "--user") user = v;
    else if (arg == "--token") token = v;
    else if (arg == "--root") root = v;
    else if (arg == "--zone") zone = v;
    else if (arg == "--state") state = v;
    else if (arg == "--device") device = v;
    else if (arg == "--log") log_file = v;
    else if (arg == "--passes") passes = std::strtol(v, nullptr, 10);
  }
  if (token.empty()) {
    if (const char* env = std::getenv("TOLVRANE_TOKEN")) {
      token = env;
    }
  }
  if (url.empty() || user.empty() || root.empty() || zone.empty() || passes < 1) {
    return usage();
  }
  if (state.empty()) {
    // Rows describe one folder, one zone and one server: a database shared between different
    // ones would read every file as deleted on one side. One file per combination, then.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(root, ec).lexically_normal().string();
    auto key = std::hash<std::string>{}(url + "\n" + zone + "\n" + absolute);
    char name[32];
    std::snprintf(name, sizeof name, "%016zx.db", key);
    state = (std::filesystem::temp_directory_path() / "tolvrane-pass-runner" / name).string();
  }

  // One record per HTTP exchange would drown the figures: warnings and errors only.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_level(spdlog::level::warn);
  std::vector<spdlog::sink_ptr> sinks{sink};
  std::shared_ptr<spdlog::logger> log;
  if (!log_file.empty()) {
    try {
      auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file);
      file->set_pattern("%E.%f %l %v");
      file->set_level(spdlog::level::info);
      sinks.push_back(file);
      log = std::make_shared<spdlog::logger>("bench", file);
      log->flush_on(spdlog::level::info);
    } catch (const spdlog::spdlog_ex& e) {
      std::cerr << "log: " << e.what() << "\n";
      return 1;
    }
  }
  logging::set_sinks(sinks);

  auto client = WebDavClient::open_session(url, user, token);
  if (!client.ok()) {
    std::cerr << "session: " << client.error().message() << "\n";
    return 1;
  }
  auto store = StateStore::open_store(state);
  if (!store.ok()) {
    std::cerr << "state: " << store.error().message() << "\n";
    return 1;
  }
  auto events = std::make_shared<CountingEvents>(print_activities, log);
  PassContext ctx{*client, std::filesystem::path(root), zone, device, *store, events};

  int failures = 0;
  for (long n = 1; n <= passes; ++n) {
    auto start = std::chrono::steady_clock::now();
    if (log) log->info("pass {} begins", n);
    auto report = run_pass(ctx);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report.ok()) {
      failures += 1;
      std::printf("pass %ld: %.3f s error %s: %s\n", n, seconds, std::string(report.error().code()).c_str(),
                  report.error().message().c_str());
      if (log) log->info("pass {} failed: {}", n, report.error().message());
      continue;
    }
    std::printf(
        "pass %ld: %.3f s received=%llu sent=%llu renamed=%llu deleted_local=%llu deleted_remote=%llu "
        "conflicts=%zu activities=%llu progress_events=%llu\n",
        n, seconds, static_cast<unsigned long long>(report->received),
        static_cast<unsigned long long>(report->sent), static_cast<unsigned long long>(report->renamed),
        static_cast<unsigned long long>(report->deleted_local),
        static_cast<unsigned long long>(report->deleted_remote), report->conflicts.size(),
        static_cast<unsigned long long>(events->take_activities()),
        static_cast<unsigned long long>(events->take_progress()));
    std::fflush(stdout);
    if (log) {
      log->info("pass {} ends: received={} sent={} renamed={} deleted_local={} deleted_remote={} conflicts={}", n,
                report->received, report->sent, report->renamed, report->deleted_local, report->deleted_remote,
                report->conflicts.size());
    }
  }
  return failures == 0 ? 0 : 1;
}
