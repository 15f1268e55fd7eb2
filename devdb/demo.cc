/*
 * Fills an empty development database with sample data through the engine's command interface:
 * three document collections, a text index over articles, two SQL tables and a CPU time series.
 * Every command runs with read-write access. The first failure stops seeding and is returned with
 * a prefix naming the step. The result is true when the data was written, and false when the
 * database already had collections and nothing was done.
 */
#include "devdb/demo.h"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace tesvo::devdb {
namespace {

// Eight users; their _id values are the ones referenced by orders.user_id and articles.author.
const char* const kUsers = R"([
  {"_id":"u1","name":"Ada Lovelace","email":"ada@example.com","age":36,"city":"London","plan":"pro","tags":["math","early-adopter"]},
  {"_id":"u2","name":"Grace Hopper","email":"grace@example.com","age":45,"city":"New York","plan":"enterprise","tags":["compilers"]},
  {"_id":"u3","name":"Linus Torvalds","email":"linus@example.com","age":28,"city":"Helsinki","plan":"free","tags":["kernels","git"]},
  {"_id":"u4","name":"Barbara Liskov","email":"barbara@example.com","age":52,"city":"Boston","plan":"pro","tags":["types"]},
  {"_id":"u5","name":"Ken Thompson","email":"ken@example.com","age":61,"city":"San Francisco","plan":"free","tags":["unix","go"]},
  {"_id":"u6","name":"Margaret Hamilton","email":"margaret@example.com","age":33,"city":"Boston","plan":"enterprise","tags":["apollo"]},
  {"_id":"u7","name":"Donald Knuth","email":"don@example.com","age":70,"city":"Stanford","plan":"pro","tags":["tex","algorithms"]},
  {"_id":"u8","name":"Frances Allen","email":"fran@example.com","age":48,"city":"New York","plan":"free","tags":["optimisation"]}
])";

// Twelve orders. Each item's sku names a row of the products table that kSql creates, and each
// total equals the sum of qty times price, e.g. o1001 is 30.0 + 5 × 2.5 = 42.5.
const char* const kOrders = R"([
  {"_id":"o1001","user_id":"u1","status":"shipped","total":42.5,"items":[{"sku":"book-001","qty":1,"price":30.0},{"sku":"pen-004","qty":5,"price":2.5}],"created":"2026-11-02"},
  {"_id":"o1002","user_id":"u2","status":"delivered","total":120.0,"items":[{"sku":"kbd-010","qty":1,"price":120.0}],"created":"2026-11-03"},
  {"_id":"o1003","user_id":"u1","status":"pending","total":15.0,"items":[{"sku":"mug-002","qty":3,"price":5.0}],"created":"2026-11-05"},
  {"_id":"o1004","user_id":"u3","status":"delivered","total":60.0,"items":[{"sku":"book-002","qty":2,"price":30.0}],"created":"2026-11-06"},
  {"_id":"o1005","user_id":"u4","status":"cancelled","total":9.99,"items":[{"sku":"cable-003","qty":1,"price":9.99}],"created":"2026-11-08"},
  {"_id":"o1006","user_id":"u5","status":"shipped","total":250.0,"items":[{"sku":"mon-027","qty":1,"price":250.0}],"created":"2026-11-10"},
  {"_id":"o1007","user_id":"u6","status":"delivered","total":35.0,"items":[{"sku":"book-001","qty":1,"price":30.0},{"sku":"mug-002","qty":1,"price":5.0}],"created":"2026-11-12"},
  {"_id":"o1008","user_id":"u2","status":"pending","total":19.98,"items":[{"sku":"cable-003","qty":2,"price":9.99}],"created":"2026-11-15"},
  {"_id":"o1009","user_id":"u7","status":"delivered","total":90.0,"items":[{"sku":"book-002","qty":3,"price":30.0}],"created":"2026-11-18"},
  {"_id":"o1010","user_id":"u8","status":"shipped","total":125.0,"items":[{"sku":"kbd-010","qty":1,"price":120.0},{"sku":"mug-002","qty":1,"price":5.0}],"created":"2026-11-20"},
  {"_id":"o1011","user_id":"u3","status":"pending","total":7.5,"items":[{"sku":"pen-004","qty":3,"price":2.5}],"created":"2026-11-22"},
  {"_id":"o1012","user_id":"u1","status":"delivered","total":250.0,"items":[{"sku":"mon-027","qty":1,"price":250.0}],"created":"2026-11-25"}
])";

// Six articles; their title and body fields feed the text index created after they are inserted.
const char* const kArticles = R"([
  {"_id":"a1","title":"Getting started with document queries","author":"u1","tags":["tutorial"],"body":"Filters select documents by field values. Combine operators such as $gt and $in, and use dotted paths to reach into nested documents and arrays."},
  {"_id":"a2","title":"Aggregation pipelines by example","author":"u2","tags":["tutorial","aggregation"],"body":"A pipeline passes documents through stages: $match narrows them, $group totals them, $sort orders the groups. Pipelines answer reporting questions without exporting data."},
  {"_id":"a3","title":"Indexing for fast lookups","author":"u4","tags":["performance"],"body":"An index on the fields you filter by turns a full collection scan into a quick lookup. Use explain to see whether a query scans or uses an index."},
  {"_id":"a4","title":"Full-text search and ranking","author":"u7","tags":["search"],"body":"Text indexes tokenise titles and bodies. Results are ranked with BM25, so documents that mention the search words often, in short fields, come first."},
  {"_id":"a5","title":"Time series for metrics","author":"u6","tags":["metrics"],"body":"Store measurements with tags and fields, then downsample them into buckets with mean, max or percentile aggregates for dashboards."},
  {"_id":"a6","title":"Mixing SQL and documents","author":"u3","tags":["sql"],"body":"Relational tables suit fixed schemas such as products and stock levels, while documents suit orders whose items vary. One server can hold both."}
])";

// Sent as one sql command. stock_moves.sku references products.sku, so products is created and
// filled first: seven products, one index and five stock moves.
const char* const kSql = R"sql(
CREATE TABLE products(
  id INTEGER PRIMARY KEY,
  sku TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  category TEXT NOT NULL,
  price REAL NOT NULL,
  stock INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX products_by_category ON products(category);
INSERT INTO products(sku, name, category, price, stock) VALUES
  ('book-001', 'The Art of Programs, vol. 1', 'books', 30.0, 14),
  ('book-002', 'Structured Design', 'books', 30.0, 3),
  ('pen-004', 'Fine liner pen', 'stationery', 2.5, 240),
  ('mug-002', 'Coffee mug', 'kitchen', 5.0, 58),
  ('cable-003', 'USB-C cable', 'electronics', 9.99, 120),
  ('kbd-010', 'Mechanical keyboard', 'electronics', 120.0, 7),
  ('mon-027', '27-inch monitor', 'electronics', 250.0, 2);
CREATE TABLE stock_moves(
  id INTEGER PRIMARY KEY,
  sku TEXT NOT NULL REFERENCES products(sku),
  delta INTEGER NOT NULL,
  reason TEXT NOT NULL,
  at TEXT NOT NULL
);
INSERT INTO stock_moves(sku, delta, reason, at) VALUES
  ('book-001', 20, 'restock', '2026-10-30'),
  ('book-001', -6, 'orders', '2026-11-30'),
  ('kbd-010', -2, 'orders', '2026-11-30'),
  ('mon-027', -2, 'orders', '2026-11-30'),
  ('mon-027', 4, 'restock', '2026-10-15');
)sql";

// All seeding commands run with Access::kReadWrite; the caller does not choose the access.
DbResult<Json> must(Engine& engine, const Json& cmd) { return engine.run(cmd, Access::kReadWrite); }

}  // namespace

Expected<bool> seed_demo(Engine& engine) {
  auto existing = must(engine, Json{{"cmd", "list_collections"}});
  if (!existing) return fail(existing.error().message);
  // A non-empty list makes seeding a no-op, whatever put those collections there.
  if (!existing->empty()) return false;  // a data directory that was seeded before

  struct Docs {
    const char* collection;
    const char* docs;
  } docs[] = {{"users", kUsers}, {"orders", kOrders}, {"articles", kArticles}};
  for (const Docs& d : docs) {
    auto parsed = parse_json(d.docs);
    // A parse error of the embedded JSON is reported with the collection's name.
    if (!parsed) return fail(std::string("demo ") + d.collection + ": " + parsed.error());
    auto r =
        must(engine, Json{{"cmd", "insert_many"}, {"collection", d.collection}, {"docs", *parsed}});
    if (!r) return fail(std::string("demo ") + d.collection + ": " + r.error().message);
  }
  // The index comes after the articles are inserted. Its fields become FTS columns in the listed
  // order, title then body.
  auto text = must(engine, Json{{"cmd", "create_text_index"},
                                {"collection", "articles"},
                                {"fields", {"title", "body"}}});
  if (!text) return fail("demo text index: " + text.error().message);
  auto sql = must(engine, Json{{"cmd", "sql"}, {"sql", kSql}});
  if (!sql) return fail("demo tables: " + sql.error().message);

  // Three hours of per-minute CPU readings from two hosts, ending now.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t minute = 60000;
  // now is rounded down to a whole minute, e.g. 125000 ms gives end = 120000. The series covers
  // the 180 minutes up to and including end.
  const std::int64_t end = now / minute * minute;
  Json points = Json::array();
  for (int i = 0; i < 180; ++i) {
    // i = 0 is 179 minutes before end and i = 179 is end itself, so timestamps rise by one minute
    // per point.
    const std::int64_t ts = end - (179 - i) * minute;
    // wave runs from sin(0) to sin(179/15), about 1.9 cycles. web-1 usage is 45 ± 20, rounded to
    // one decimal by scaling by 10, and its load is 1.2 ± 1. For example, i = 0 gives usage 45.0
    // and load 1.2.
    const double wave = std::sin(i / 15.0);
    points.push_back(Json{
        {"ts", ts},
        {"tags", {{"host", "web-1"}, {"region", "eu-west"}}},
        {"fields", {{"usage", std::round((45 + 20 * wave) * 10) / 10}, {"load", 1.2 + wave}}}});
    // db-1 adds a spike of 40 when i is a multiple of 30, which happens six times. Its load steps
    // from 0.8 to 1.4 with a period of 7. For example, i = 0 gives usage 30 + 8 + 40 = 78.0 and
    // load 0.8.
    points.push_back(Json{
        {"ts", ts},
        {"tags", {{"host", "db-1"}, {"region", "us-east"}}},
        {"fields",
         {{"usage", std::round((30 + 8 * std::cos(i / 9.0) + (i % 30 == 0 ? 40 : 0)) * 10) / 10},
          {"load", 0.8 + 0.1 * (i % 7)}}}});
  }
  // All 360 points, two hosts times 180 minutes, go in one write, well under kMaxPointsPerWrite.
  auto ts = must(
      engine, Json{{"cmd", "tsdb"}, {"op", "write"}, {"measurement", "cpu"}, {"points", points}});
  if (!ts) return fail("demo time series: " + ts.error().message);
  // Reached only when every step succeeded.
  return true;
}

}  // namespace tesvo::devdb
