// The document query language of the development database: value ordering, dotted paths,
// filters, update operators and sort specifications. One evaluator serves find, count, update,
// delete and the $match stage, so they can never disagree about which documents match.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/json.h"

namespace tesvo::devdb {

// Limits against hostile input; each one fails with a message that names it.
constexpr int kMaxFilterDepth = 32;                   // nested $and/$or/$nor/$not/$elemMatch
constexpr std::size_t kMaxInValues = 1000;            // elements of one $in / $nin list
constexpr std::size_t kMaxRegexBytes = 1024;          // pattern length
constexpr int kMaxRegexProgram = 2000;                // compiled RE2 program size
constexpr std::size_t kMaxDocumentBytes = 16u << 20;  // compact JSON text of one document
constexpr int kMaxDocumentDepth = 100;                // nested objects and arrays of one document

// A total order over JSON values: null < numbers < strings < objects < arrays < booleans; numbers
// compare by value whatever their representation, containers element by element.
int compare_values(const Json& a, const Json& b);
bool values_equal(const Json& a, const Json& b);

std::vector<std::string> split_path(std::string_view path);

// Every value a dotted path reaches, descending into the objects of arrays on the way ("tags.name"
// over an array of tag objects reaches each name). Empty when the path leads nowhere.
std::vector<const Json*> path_values(const Json& doc, const std::vector<std::string>& path);

// The one value a path names, without fanning out over arrays (numeric segments index them).
const Json* path_lookup(const Json& doc, std::string_view path);

// Sets a value at a dotted path, creating objects on the way; fails when a segment runs into a
// value that is neither an object nor an array.
Expected<void> path_set(Json& doc, std::string_view path, Json value);
void path_unset(Json& doc, std::string_view path);

class Filter {
 public:
  // Checks the whole filter up front (operators, limits, regex programs), so that a bad filter
  // fails even on an empty collection.
  static Expected<Filter> compile(const Json& filter);

  bool matches(const Json& doc) const;
  // The value of a top-level `_id` equality, when the filter is nothing more than that; lets the
  // store use its primary key instead of scanning.
  const Json* id_equality() const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
  std::shared_ptr<const Json> id_;
};

// Sum of two numbers: an integer while both are integers and the sum fits 64 bits.
Json add_numbers(const Json& a, const Json& b);

// Applies update operators ($set, $unset, $inc, $push) to `doc`; true when the document changed.
Expected<bool> apply_update(Json& doc, const Json& update);
// The checks of apply_update that do not depend on a document.
Expected<void> check_update(const Json& update);

struct SortKey {
  std::string path;
  int direction = 1;  // 1 ascending, -1 descending
};
using SortSpec = std::vector<SortKey>;

// {"field": 1 | -1, ...} (keys taken in name order, as objects keep them), or an array of such
// one-member objects or of ["field", direction] pairs when the order of several keys matters.
Expected<SortSpec> compile_sort(const Json& sort);
// Stable: documents with equal keys keep their order.
void sort_documents(std::vector<Json>& docs, const SortSpec& keys);

// "$path" expressions of the aggregation stages: a string beginning with '$' names a field, an
// object or array is evaluated member by member, anything else is a literal.
Expected<void> check_expression(const Json& expr);
Json evaluate_expression(const Json& expr, const Json& doc);

}  // namespace tesvo::devdb
