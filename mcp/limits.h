// Limits shared by the tool catalogue's texts and the tools that enforce them.
#pragma once

#include <cstdint>

namespace tesvo::mcp {

constexpr std::uint64_t kFindDefaultLimit = 50;
constexpr std::uint64_t kPageCap = 500;  // find and text_search pages, aggregate rows
constexpr std::uint64_t kTextSearchDefaultLimit = 10;
constexpr std::size_t kCountedCollectionsMax = 100;  // list_collections counts at most this many

}  // namespace tesvo::mcp
