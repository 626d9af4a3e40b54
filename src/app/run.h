#pragma once
// The program's entry: log facility, context, window, event loop.

namespace tolvrane::app {

inline constexpr int kStartupFailureExit = 101;

// Never returns while the program runs; exits with 101 when start-up fails before the loop.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tolvrane::app
