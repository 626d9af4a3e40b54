#include "assets/perfect_hash.h"

#include <algorithm>
#include <set>

namespace tolvrane::assets {

std::optional<PerfectHash> find_perfect_hash(std::span<const std::string_view> keys) {
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) {
    return std::nullopt;
  }
  PerfectHash found;
  if (keys.empty()) return found;
  // With m slots a seed works with a chance of about exp(-n²/2m). A few hundred seeds per slot
  // count, and a count that grows by a quarter when none works: a handful of files (the page)
  // get one slot each; hundreds of keys end with a table some tens of times their number.
  constexpr std::uint64_t seeds_per_size = 256;
  for (std::size_t m = keys.size();; m += std::max<std::size_t>(1, m / 4)) {
    for (std::uint64_t seed = 0; seed < seeds_per_size; ++seed) {
      std::vector<std::int32_t> slots(m, -1);
      bool clash = false;
      for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
        auto& slot = slots[path_hash(seed, keys[i]) % m];
        if (slot >= 0) {
          clash = true;
        } else {
          slot = static_cast<std::int32_t>(i);
        }
      }
      if (!clash) {
        found.seed = seed;
        found.slots = std::move(slots);
        return found;
      }
    }
  }
}

}  // namespace tolvrane::assets
