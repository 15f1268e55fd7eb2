// Aggregation pipelines over documents held in memory: $match $group $sort $skip $limit $project
// $unwind $count $lookup. The stages are checked as a whole before any document is read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace tesvo::devdb {

constexpr std::size_t kMaxPipelineStages = 64;
// Documents one stage may hold, counting those a $lookup joins in: repeated $lookup and $unwind
// stages multiply, and would otherwise take the server's memory.
constexpr std::size_t kMaxPipelineDocuments = 100000;

// Loads every document of another collection of the same database (for $lookup).
using CollectionLoader = std::function<Expected<std::vector<Json>>(const std::string& name)>;

class Pipeline {
 public:
  static Expected<Pipeline> compile(const Json& stages);

  Expected<std::vector<Json>> run(std::vector<Json> docs, const CollectionLoader& load) const;

  // Stage names in order, for plans.
  std::vector<std::string> stage_names() const;
  // The first stage when it is a $match (its filter), or nullptr; lets a store narrow the scan.
  const Json* leading_match() const;

  struct Stage {
    std::string name;
    Json arg;
  };

 private:
  std::vector<Stage> stages_;
};

}  // namespace tesvo::devdb
