#pragma once
// The progress callbacks of transfers, shared by the drive client and its transport.

#include <cstdint>
#include <functional>
#include <optional>

namespace tolvrane {

// (bytes written so far, announced length or none), after each piece of a download.
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;
// (bytes sent so far, total size), as the upload body is read.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

}  // namespace tolvrane
