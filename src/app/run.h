#pragma once
// The program's entry: log facility, context, window, event loop.

#include <string>

namespace tolvrane::app {

inline constexpr int kStartupFailureExit = 101;

// What the build fixes (main.cpp passes the compiled-in values).
struct RunSettings {
  std::string update_endpoint;
  std::string update_public_key;
  std::string update_ca_file;  // empty: the system's trust store
  std::string version;         // empty: the build's version
};

// Never returns while the program runs; exits with 101 when start-up fails before the loop.
[[noreturn]] void run(int argc, char** argv, const RunSettings& settings);

}  // namespace tolvrane::app
