#pragma once
// Small pieces that whole-pass tests against a scripted drive share: what a pass runs in, events
// nobody looks at, and the percent coding of the paths a scripted drive reads in requests and
// writes in its listings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/events.h"
#include "sync/pass.h"

namespace tolvrane::test {

// Sync events that go nowhere, for passes whose activity and progress a test does not look at.
class NoEvents final : public SyncEvents {
 public:
  void emit_activity(const Activity&) override {}
  void emit_progress(const TransferProgress&) override {}
};

// A pass of the zone "/Z" of the drive at `address` into the folder "local" of `dir` (made here),
// with its state database beside it and `events` (none: NoEvents). Fails the test, and gives
// none, when the session or the store cannot be opened.
std::optional<PassContext> scripted_pass(const std::string& address, const std::filesystem::path& dir,
                                         SyncEventsHandle events = nullptr);

// Each "%" followed by two hexadecimal digits as the byte they name; anything else as it stands.
std::string percent_decoded(std::string_view text);
// Every byte but ASCII letters, digits, "/", "-", ".", "_" and "~" as "%" and two upper-case
// hexadecimal digits.
std::string percent_encoded(std::string_view path);

}  // namespace tolvrane::test
