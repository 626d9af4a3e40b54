#pragma once
// The perfect hash of the asset table: one seeded hash of the path, reduced modulo the slot count,
// with a seed and slot count chosen when the program is built so that no two paths share a slot.
// The build-time packer and the run-time lookup use this same function.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvrane::assets {

constexpr std::uint64_t path_hash(std::uint64_t seed, std::string_view path) noexcept {
  // FNV-1a, started from the seed, then a 64-bit finaliser so that the low bits (the ones the
  // modulo keeps) depend on every byte.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

struct PerfectHash {
  std::uint64_t seed = 0;
  // slots[path_hash(seed, key) % slots.size()] is the key's index; -1 marks a free slot.
  std::vector<std::int32_t> slots;
};

// Searches a seed and the smallest slot count (from one slot per key upwards) that give every key
// a slot of its own. Nothing when two keys are equal. Deterministic: the same keys give the same
// answer, so the generated table is reproducible.
std::optional<PerfectHash> find_perfect_hash(std::span<const std::string_view> keys);

// The index of `key` according to `hash`, or -1; the caller still compares the stored key, since a
// key outside the set lands on some slot too.
inline std::int32_t perfect_hash_index(std::uint64_t seed, std::span<const std::int32_t> slots,
                                       std::string_view key) noexcept {
  if (slots.empty()) return -1;
  return slots[path_hash(seed, key) % slots.size()];
}

}  // namespace tolvrane::assets
