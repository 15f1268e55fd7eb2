// The time-series engine: points (measurement, time in ms, string tags, fields) in one table,
// queried by time range and tag equality, optionally grouped by tags and bucketed by interval.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "devdb/database.h"
#include "devdb/sqlite.h"

namespace tesvo::devdb {
namespace {

// Absent or null gives an empty optional, and an integer within int64 range gives its value.
// Anything else, such as 1.5, a string or an unsigned value above INT64_MAX, is bad_input naming
// the member and showing its JSON.
DbResult<std::optional<std::int64_t>> optional_int(const Json& cmd, const char* name) {
  const Json* v = find_member(cmd, name);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  if (v->is_number_integer() &&
      !(v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return std::optional<std::int64_t>(v->get<std::int64_t>());
  }
  return bad_input(std::string("'") + name + "' must be an integer (epoch milliseconds), got " +
                   dump_json(*v));
}

// The aggregate names tsdb_query accepts for 'agg'.
const char* const kAggregates[] = {"mean",  "sum",  "min",  "max",       "count",
                                   "first", "last", "rate", "percentile"};

// One numeric field value with its timestamp in milliseconds.
struct Sample {
  std::int64_t ts;
  double value;
};

// Rate is the change per second between the first and last point of a bucket.
Json aggregate_samples(const std::string& agg, const std::vector<Sample>& s, double p) {
  // count is valid on an empty sample list and returns 0; every other aggregate returns null when
  // empty. Samples arrive in timestamp order, so first, last and rate use the earliest and latest
  // points.
  if (agg == "count") return s.size();
  if (s.empty()) return nullptr;
  if (agg == "first") return s.front().value;
  if (agg == "last") return s.back().value;
  if (agg == "rate") {
    // Example: 10 at 1000 ms and 25 at 4000 ms give 15 * 1000 / 3000 = 5 per second.
    if (s.size() < 2 || s.back().ts == s.front().ts) return nullptr;
    return (s.back().value - s.front().value) * 1000.0 /
           static_cast<double>(s.back().ts - s.front().ts);
  }
  double sum = 0;
  double lo = s.front().value;
  double hi = s.front().value;
  for (const Sample& x : s) {
    sum += x.value;
    lo = std::min(lo, x.value);
    hi = std::max(hi, x.value);
  }
  if (agg == "sum") return sum;
  if (agg == "min") return lo;
  if (agg == "max") return hi;
  if (agg == "mean") return sum / static_cast<double>(s.size());
  // percentile: linear interpolation between the closest ranks.
  std::vector<double> v;
  v.reserve(s.size());
  for (const Sample& x : s) v.push_back(x.value);
  std::sort(v.begin(), v.end());
  // Example: p = 90 over five sorted values gives rank 3.6, below 3 and above 4, so the result is
  // v[3] + 0.6 * (v[4] - v[3]). With one value the rank is 0 and above clamps to 0.
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  const std::size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (v[above] - v[below]) * (rank - static_cast<double>(below));
}

// Requires interval > 0. With interval 1000: ts 2500 gives 2000, ts -1 gives q = 0, lowered to -1,
// so -1000, and ts -1000 stays -1000.
std::int64_t bucket_start(std::int64_t ts, std::int64_t interval) {
  std::int64_t q = ts / interval;
  if (ts % interval != 0 && ts < 0) --q;  // floor, so buckets stay aligned before the epoch
  return q * interval;
}

}  // namespace

// Validates and inserts every point in one transaction under the mutex. A bad point returns before
// commit, and the Transaction destructor rolls back, so a write stores all of its points or none
// of them.
DbResult<Json> Database::tsdb_write(const Json& cmd) {
  const std::string* measurement = find_string(cmd, "measurement");
  if (measurement == nullptr || measurement->empty()) return bad_input("missing 'measurement'");
  const Json* points = find_member(cmd, "points");
  if (points == nullptr || !points->is_array()) return bad_input("'points' must be an array");
  // The size limit is checked before taking the lock.
  if (points->size() > kMaxPointsPerWrite) {
    return bad_input("too many points in one write (" + std::to_string(points->size()) +
                     ", limit " + std::to_string(kMaxPointsPerWrite) + ")");
  }
  std::scoped_lock lock(mu_);
  Transaction tx(db_);
  if (auto ok = tx.begin(); !ok) return db_fail(ErrorKind::kInternal, ok.error());
  auto st = Stmt::prepare(
      db_, "INSERT INTO _tesvo_points(measurement, ts, tags, fields) VALUES (?, ?, ?, ?)");
  if (!st) return db_fail(ErrorKind::kInternal, st.error());
  std::size_t n = 0;
  for (const Json& point : *points) {
    // The prefix names the point's index, as in "point 2: missing 'ts'".
    const std::string where = "point " + std::to_string(n) + ": ";
    auto ts = optional_int(point, "ts");
    if (!ts) return bad_input(where + ts.error().message);
    if (!*ts) return bad_input(where + "missing 'ts'");
    const Json* tags = find_member(point, "tags");
    // Absent or null tags are stored as {}.
    Json tag_obj = Json::object();
    if (tags != nullptr && !tags->is_null()) {
      if (!tags->is_object()) return bad_input(where + "'tags' must be an object of texts");
      for (auto it = tags->begin(); it != tags->end(); ++it) {
        if (!it->is_string()) return bad_input(where + "tag '" + it.key() + "' must be a text");
      }
      tag_obj = *tags;
    }
    const Json* fields = find_member(point, "fields");
    // Field values are not type-checked here; tsdb_query aggregates only the numeric ones.
    if (fields == nullptr || !fields->is_object() || fields->empty()) {
      return bad_input(where + "'fields' must be a non-empty object");
    }
    // Reset before rebinding so the statement can step again for the next point.
    sqlite3_reset(st->get());
    st->bind(1, *measurement).bind(2, **ts).bind(3, dump_json(tag_obj)).bind(4, dump_json(*fields));
    if (auto r = st->step(); !r) return db_fail(ErrorKind::kInternal, r.error());
    ++n;
  }
  if (auto ok = tx.commit(); !ok) return db_fail(ErrorKind::kInternal, ok.error());
  return Json{{"written", n}};
}

// Validates the options, then scans the measurement's points in [start, end), ordered by time and
// then insertion. Tags are filtered here rather than in SQL, and points are grouped by the
// group_by tags. Each group returns either raw points or aggregates, per interval bucket when an
// interval is given.
DbResult<Json> Database::tsdb_query(const Json& cmd) {
  const std::string* measurement = find_string(cmd, "measurement");
  if (measurement == nullptr || measurement->empty()) return bad_input("missing 'measurement'");
  const std::string* field = find_string(cmd, "field");
  if (field == nullptr || field->empty()) return bad_input("missing 'field'");
  auto start = optional_int(cmd, "start");
  if (!start) return Unexpected(std::move(start.error()));
  auto end = optional_int(cmd, "end");
  if (!end) return Unexpected(std::move(end.error()));
  auto interval = optional_int(cmd, "interval");
  if (!interval) return Unexpected(std::move(interval.error()));
  // Positivity matters because bucket_start divides by the interval.
  if (*interval && **interval <= 0)
    return bad_input("'interval' must be a positive number of milliseconds");

  std::map<std::string, std::string> tag_filter;
  if (const Json* tags = find_member(cmd, "tags"); tags != nullptr && !tags->is_null()) {
    if (!tags->is_object()) return bad_input("'tags' must be an object of tag values");
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      if (!it->is_string()) return bad_input("tag filter '" + it.key() + "' must be a text");
      tag_filter[it.key()] = it->get<std::string>();
    }
  }
  std::vector<std::string> group_by;
  if (const Json* g = find_member(cmd, "group_by"); g != nullptr && !g->is_null()) {
    if (!g->is_array()) return bad_input("'group_by' must be an array of tag names");
    for (const Json& t : *g) {
      if (!t.is_string()) return bad_input("'group_by' must be an array of tag names");
      group_by.push_back(t.get<std::string>());
    }
  }
  std::string agg;
  if (const Json* a = find_member(cmd, "agg"); a != nullptr && !a->is_null()) {
    if (!a->is_string()) return bad_input("'agg' must be a text");
    agg = a->get<std::string>();
    if (std::find(std::begin(kAggregates), std::end(kAggregates), agg) == std::end(kAggregates)) {
      return bad_input("unsupported aggregate: " + agg +
                       " (mean, sum, min, max, count, first, last, rate, percentile)");
    }
  }
  // An interval without 'agg' implies mean.
  if (agg.empty() && *interval) agg = "mean";
  double p = 0;
  if (agg == "percentile") {
    const Json* pv = find_member(cmd, "p");
    if (pv == nullptr || !pv->is_number())
      return bad_input("percentile needs 'p' between 0 and 100");
    p = pv->get<double>();
    // Any p outside [0, 100] fails.
    if (!(p >= 0 && p <= 100)) return bad_input("percentile needs 'p' between 0 and 100");
  }

  std::scoped_lock lock(mu_);
  auto st = Stmt::prepare(db_,
                          "SELECT ts, tags, fields FROM _tesvo_points WHERE measurement = ? "
                          "AND ts >= ? AND ts < ? ORDER BY ts, rowid");
  if (!st) return db_fail(ErrorKind::kInternal, st.error());
  // start is inclusive and end exclusive; a missing bound widens to the int64 limit.
  st->bind(1, *measurement)
      .bind(2, start->value_or(std::numeric_limits<std::int64_t>::min()))
      .bind(3, end->value_or(std::numeric_limits<std::int64_t>::max()));

  struct Series {
    Json tags = Json::object();
    std::vector<Sample> samples;
    Json raw = Json::array();
  };
  // With no group_by, every point has the key "{}" and lands in one series. Series are emitted in
  // the map's key order.
  std::map<std::string, Series> series;  // keyed by the group's tag values
  while (true) {
    auto row = st->step();
    if (!row) return db_fail(ErrorKind::kInternal, row.error());
    if (!*row) break;
    auto tags = parse_json(st->text(1));
    auto fields = parse_json(st->text(2));
    if (!tags || !fields) return db_fail(ErrorKind::kInternal, "stored point is damaged");
    bool keep = true;
    for (const auto& [k, v] : tag_filter) {
      const std::string* have = find_string(*tags, k);
      // Every filter pair must match; a missing tag or a non-text tag value drops the point.
      if (have == nullptr || *have != v) keep = false;
    }
    const Json* value = find_member(*fields, *field);
    // Points lacking the requested field are skipped entirely.
    if (!keep || value == nullptr) continue;
    Json group = Json::object();
    for (const std::string& g : group_by) {
      const std::string* have = find_string(*tags, g);
      // A missing group tag becomes null, so points without it form their own group.
      group[g] = have != nullptr ? Json(*have) : Json(nullptr);
    }
    Series& s = series[dump_json(group)];
    s.tags = group;
    const std::int64_t ts = st->int64(0);
    if (agg.empty()) {
      s.raw.push_back(Json{{"ts", ts}, {"value", *value}, {"tags", std::move(*tags)}});
    } else if (value->is_number()) {
      s.samples.push_back({ts, value->get<double>()});
    }
  }

  Json out_series = Json::array();
  for (auto& [key, s] : series) {
    Json points = Json::array();
    if (agg.empty()) {
      points = std::move(s.raw);
    } else if (*interval) {
      // Samples are sorted by time, so points sharing a bucket are contiguous. Each run becomes
      // one point stamped with its bucket start, and empty buckets produce no point.
      std::size_t i = 0;
      while (i < s.samples.size()) {
        const std::int64_t b = bucket_start(s.samples[i].ts, **interval);
        std::vector<Sample> bucket;
        while (i < s.samples.size() && bucket_start(s.samples[i].ts, **interval) == b)
          bucket.push_back(s.samples[i++]);
        points.push_back(Json{{"ts", b}, {"value", aggregate_samples(agg, bucket, p)}});
      }
    } else if (!s.samples.empty()) {
      // Without an interval there is one point for the whole range, stamped with 'start' or else
      // the first sample's time.
      points.push_back(Json{{"ts", start->value_or(s.samples.front().ts)},
                            {"value", aggregate_samples(agg, s.samples, p)}});
    }
    out_series.push_back(Json{{"tags", std::move(s.tags)}, {"points", std::move(points)}});
  }
  Json out =
      Json{{"measurement", *measurement}, {"field", *field}, {"series", std::move(out_series)}};
  if (!agg.empty()) out["agg"] = agg;
  if (*interval) out["interval"] = **interval;
  if (agg == "percentile") out["p"] = p;
  return out;
}

}  // namespace tesvo::devdb
