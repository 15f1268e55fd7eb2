/*
 * Helpers that inspect metrics exposition text in tests. Each one splits the text into lines and
 * scans them in order. sample_value finds the value of one series. label_values gathers the values
 * a label takes across a metric and its _bucket, _sum and _count series. malformed_lines lists the
 * lines that fit neither the sample pattern nor the # HELP / # TYPE pattern.
 */
#include "tests/support/exposition.h"

#include <cstdlib>
#include <regex>
#include <sstream>

namespace tesvo::testing {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

// series must match everything before the space, labels included: for the line up{a="1"} 3 and
// series up{a="1"}, the result is 3. The first match wins, and nullopt means no line matched.
std::optional<double> sample_value(std::string_view exposition, std::string_view series) {
  for (const std::string& line : lines_of(exposition)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      // strtod parses the number after the space and ignores anything that follows it.
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// A line counts only when the name before '{' is the metric itself or one of its three histogram
// series. Lines without labels are skipped.
std::set<std::string> label_values(std::string_view exposition, std::string_view metric,
                                   std::string_view label) {
  std::set<std::string> values;
  const std::string key = std::string(label) + "=\"";
  for (const std::string& line : lines_of(exposition)) {
    if (line.empty() || line[0] == '#' || line.rfind(metric, 0) != 0) continue;
    const std::size_t brace = line.find('{');
    if (brace == std::string::npos) continue;
    const std::string name = line.substr(0, brace);
    if (name != metric && name != std::string(metric) + "_bucket" &&
        name != std::string(metric) + "_sum" && name != std::string(metric) + "_count") {
      continue;
    }
    std::size_t at = line.find(key, brace);
    // Only whole label names: preceded by '{' or ','.
    while (at != std::string::npos && line[at - 1] != '{' && line[at - 1] != ',') {
      at = line.find(key, at + 1);
    }
    if (at == std::string::npos) continue;
    const std::size_t start = at + key.size();
    // The value runs from after the opening quote to the next quote.
    values.insert(line.substr(start, line.find('"', start) - start));
  }
  return values;
}

std::vector<std::string> malformed_lines(std::string_view exposition) {
  // The regexes are static, so they are compiled once. A value may be a decimal or exponent
  // number, +Inf or NaN. Anything after the value, such as a timestamp, makes the line malformed.
  static const std::regex kSample(
      R"re([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? (-?[0-9.e+-]+|\+Inf|NaN))re");
  static const std::regex kComment(R"re(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+)re");
  std::vector<std::string> bad;
  for (const std::string& line : lines_of(exposition)) {
    if (line.empty()) continue;
    if (std::regex_match(line, kSample) || std::regex_match(line, kComment)) continue;
    bad.push_back(line);
  }
  return bad;
}

}  // namespace tesvo::testing
