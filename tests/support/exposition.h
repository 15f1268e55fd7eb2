// Reading a Prometheus text exposition in tests: one sample by its series, every label value of
// a label, and a format check of every line.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tesvo::testing {

// The value of the sample written exactly as `series` (a name and its labels in braces, as the
// server writes them); nullopt when there is no such line.
std::optional<double> sample_value(std::string_view exposition, std::string_view series);

// Every value the label `label` takes in samples of `metric` (its _bucket, _sum and _count
// samples included).
std::set<std::string> label_values(std::string_view exposition, std::string_view metric,
                                   std::string_view label);

// The lines that are neither a comment, a blank line nor `name{labels} value`.
std::vector<std::string> malformed_lines(std::string_view exposition);

}  // namespace tesvo::testing
