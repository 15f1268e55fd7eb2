#include "mcp/result_cap.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace tesvo::mcp {
namespace {

std::string over_budget(std::uint64_t size, std::uint64_t budget, std::string_view why) {
  return "result is " + std::to_string(size) + " bytes, over TESVO_MCP_MAX_RESULT_BYTES (" +
         std::to_string(budget) + "), and " + std::string(why) +
         "; narrow the query so that it returns less";
}

// The page around a cut list: everything the result had besides the list, plus the report.
class Page {
 public:
  Page(Json page, std::string key, const ResultList& rule, std::uint64_t listed)
      : page_(std::move(page)), key_(std::move(key)), rule_(rule), listed_(listed) {
    page_[key_] = Json::array();
    page_["truncated"] = true;
    // A find's own total counts the whole filter; without one only the page's size is known,
    // and that is not the total of the filter.
    if (!page_.contains("total") && rule_.listed_is_total) page_["total"] = listed_;
  }

  // The envelope's text size when `kept` elements stay (the list itself left empty).
  std::uint64_t envelope_size(std::uint64_t kept) {
    fill(kept);
    return escaped_size(dump_json(page_));
  }

  Json finish(std::uint64_t kept, Json::array_t&& rows) {
    fill(kept);
    rows.resize(static_cast<std::size_t>(kept));
    page_[key_] = Json(std::move(rows));
    return std::move(page_);
  }

 private:
  void fill(std::uint64_t kept) {
    page_["returned"] = kept;
    page_["note"] = "result cut to " + std::to_string(kept) + " of " + std::to_string(listed_) +
                    " " + key_ + " to stay under TESVO_MCP_MAX_RESULT_BYTES; " +
                    std::string(rule_.advice);
  }

  Json page_;
  std::string key_;
  const ResultList& rule_;
  std::uint64_t listed_;
};

ToolResult cut_to_budget(const ResultList& rule, Json value, std::uint64_t size,
                         std::uint64_t budget) {
  std::string key;
  if (rule.bare_array && value.is_array()) {
    key = "rows";
    value = Json{{key, std::move(value)}};
  } else if (value.is_object()) {
    for (std::string_view member : rule.members) {
      if (member.empty()) break;
      const Json* list = find_member(value, member);
      if (list != nullptr && list->is_array()) {
        key = std::string(member);
        break;
      }
    }
  }
  if (key.empty() || value[key].empty()) {
    return {over_budget(size, budget, "cannot be cut at a row boundary"), true};
  }

  Json::array_t rows = std::move(value[key].get_ref<Json::array_t&>());
  // Element sizes once; the list's text is the elements joined by commas.
  std::vector<std::uint64_t> prefix(rows.size() + 1, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    prefix[i + 1] = prefix[i] + escaped_size(dump_json(rows[i]));
  }
  Page page(std::move(value), key, rule, rows.size());
  const auto fits = [&](std::uint64_t kept) {
    const std::uint64_t commas = kept > 0 ? kept - 1 : 0;
    return page.envelope_size(kept) + prefix[static_cast<std::size_t>(kept)] + commas <= budget;
  };
  // The largest count that fits; sizes only grow with the count. Keeping all of them would
  // not be a cut, and the whole result did not fit.
  std::uint64_t low = 0;
  std::uint64_t high = rows.size() - 1;
  while (low < high) {
    const std::uint64_t mid = low + (high - low + 1) / 2;
    if (fits(mid)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  if (low == 0) return {over_budget(size, budget, "not even one of its " + key + " fits"), true};
  return {dump_json(page.finish(low, std::move(rows))), false};
}

}  // namespace

std::uint64_t escaped_size(std::string_view text) {
  std::uint64_t size = text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (byte < 0x20) {
      size += 5;  // \u00XX
    }
  }
  return size;
}

ToolResult shape_result(const Tool& tool, Json value, std::optional<std::uint64_t> budget) {
  std::string text = dump_json(value);
  if (!budget) return {std::move(text), false};
  const std::uint64_t size = escaped_size(text);
  if (size <= *budget) return {std::move(text), false};
  return cut_to_budget(tool.result_list, std::move(value), size, *budget);
}

}  // namespace tesvo::mcp
