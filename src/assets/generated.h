#pragma once
// What the build-time packer writes (generated/assets/asset_data.cpp in the build tree).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/assets.h"

namespace tolvrane::assets::generated {

extern const StoredAsset kEntries[];
extern const std::size_t kEntryCount;
extern const std::int32_t kSlots[];
extern const std::size_t kSlotCount;
extern const std::uint64_t kSeed;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const std::uint8_t kDefaultIcon[1024];

}  // namespace tolvrane::assets::generated
