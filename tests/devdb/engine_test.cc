/*
 * Drives the devdb Engine end to end through run, which takes a JSON command object and an Access
 * level and returns either a JSON reply or a DbError with a kind and a message. The fixture opens
 * a fresh engine without a directory for each test. Its helpers parse command text, assert success
 * or failure, and unwrap the result. The tests cover documents, aggregation, explain, text search,
 * SQL, read-only refusal, time series and limits on hostile input. The last test opens on a
 * directory and checks that written data survives reopening.
 */
#include "devdb/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tesvo::devdb {
namespace {

// A parse failure is recorded as a test failure, but the function still returns an empty Json so
// the caller goes on and reports its own mismatch.
Json J(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

class EngineTest : public ::testing::Test {
 protected:
  // A new engine per test means each test sees only the collections and tables it creates, so
  // lists such as list_collections can be compared exactly.
  void SetUp() override {
    auto e = Engine::open(std::nullopt);
    ASSERT_TRUE(e.has_value()) << e.error();
    engine_ = std::move(*e);
  }

  // Expects success and returns the reply. On failure the error message is added to the test
  // output and an empty Json comes back, so the comparisons that follow fail instead of crashing.
  Json ok(const std::string& cmd, Access access = Access::kReadWrite) {
    auto r = engine_->run(J(cmd), access);
    EXPECT_TRUE(r.has_value()) << cmd << " -> " << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  // The mirror of ok: expects failure and returns the DbError. If the command succeeds, its reply
  // is dumped into the test output and a default DbError is returned.
  DbError err(const std::string& cmd, Access access = Access::kReadWrite) {
    auto r = engine_->run(J(cmd), access);
    EXPECT_FALSE(r.has_value()) << cmd << " -> " << (r ? dump_json(*r) : "");
    return r ? DbError{} : r.error();
  }

  // Four people with a tie at age 45, so sorts can show tie order and filters can match two
  // documents.
  void seed_people() {
    ok(R"({"cmd":"insert_many","collection":"people","docs":[
      {"_id":1,"name":"Ada","age":36,"city":"London"},
      {"_id":2,"name":"Grace","age":45,"city":"New York"},
      {"_id":3,"name":"Linus","age":28,"city":"Helsinki"},
      {"_id":4,"name":"Barbara","age":45,"city":"Boston"}]})");
  }

  std::unique_ptr<Engine> engine_;
};

// An insert without _id gets a generated 24-character string id. That id then works as a find key
// and collides on a second insert.
TEST_F(EngineTest, DocumentRoundTrip) {
  Json r = ok(R"({"cmd":"insert","collection":"c","doc":{"a":1}})");
  ASSERT_TRUE(r["inserted_id"].is_string());
  EXPECT_EQ(r["inserted_id"].get<std::string>().size(), 24u);
  const std::string id = r["inserted_id"];
  EXPECT_EQ(ok(R"({"cmd":"find","collection":"c","query":{"_id":")" + id + R"("}})"),
            J(R"([{"_id":")" + id + R"(","a":1}])"));
  EXPECT_EQ(err(R"({"cmd":"insert","collection":"c","doc":{"_id":")" + id + R"("}})").message,
            "duplicate _id \"" + id + "\" in collection 'c'");
  // Commands without db go to the database named default, and the insert into c created that
  // collection.
  EXPECT_EQ(ok(R"({"cmd":"list_collections"})"), J(R"(["c"])"));
  EXPECT_EQ(ok(R"({"cmd":"list_databases"})"), J(R"(["default"])"));
}

// Each case is a partial find to which cmd and collection are added, and the names are compared in
// reply order. Without a sort, documents come back in insertion order, and ties under a sort keep
// it too (Grace before Barbara). A sort given as pairs applies its keys in turn: age ascending
// gives Linus, Ada, then the 45s, and name descending puts Grace before Barbara.
TEST_F(EngineTest, FindSortSkipLimitAndCount) {
  seed_people();
  struct Case {
    std::string cmd;
    std::string names;
  } cases[] = {
      {R"({"query":{}})", "Ada Grace Linus Barbara "},
      {R"({"query":{"age":45}})", "Grace Barbara "},
      {R"({"query":{},"sort":{"age":-1},"limit":3})", "Grace Barbara Ada "},
      {R"({"query":{},"sort":[["age",1],["name",-1]]})", "Linus Ada Grace Barbara "},
      {R"({"query":{},"skip":1,"limit":2})", "Grace Linus "},
      {R"({"query":{},"sort":{"name":1},"skip":3})", "Linus "},
      {R"({"query":{"$or":[{"city":{"$regex":"^New"}},{"age":{"$lt":30}}]}})", "Grace Linus "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    Json cmd = J(c.cmd);
    // Filled in here so each case only states the options under test; the run uses read-only
    // access, which find allows.
    cmd["cmd"] = "find";
    cmd["collection"] = "people";
    auto r = engine_->run(cmd, Access::kReadOnly);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::string names;
    for (const Json& d : *r) names += d["name"].get<std::string>() + " ";
    EXPECT_EQ(names, c.names);
  }
  // Ages 36, 45 and 45 meet $gte 36, giving a count of 3. A collection that was never created
  // counts as zero rather than failing.
  EXPECT_EQ(ok(R"({"cmd":"count","collection":"people","query":{"age":{"$gte":36}}})"),
            J(R"({"count":3})"));
  EXPECT_EQ(ok(R"({"cmd":"count","collection":"nobody","query":{}})"), J(R"({"count":0})"));
  // Invalid options are reported together with the offending value.
  EXPECT_EQ(err(R"({"cmd":"find","collection":"people","limit":-1})").message,
            "'limit' must be a non-negative integer, got -1");
}

// modified counts only documents whose content changed. Setting Ada's age to the 36 it already
// holds matches one document and modifies none.
TEST_F(EngineTest, UpdateAndDeleteReportCounts) {
  seed_people();
  EXPECT_EQ(
      ok(R"({"cmd":"update","collection":"people","query":{"age":45},"update":{"$inc":{"age":1}}})"),
      J(R"({"matched":2,"modified":2})"));
  EXPECT_EQ(
      ok(R"({"cmd":"update","collection":"people","query":{"_id":1},"update":{"$set":{"age":36}}})"),
      J(R"({"matched":1,"modified":0})"));
  // A failure in the middle leaves every document as it was.
  EXPECT_EQ(
      err(R"({"cmd":"update","collection":"people","query":{},"update":{"$push":{"city":"x"}}})")
          .message,
      "$push on 'city', which is not an array");
  // Both 45-year-olds are now 46, so the earlier $inc applied in full and the failed $push undid
  // nothing.
  EXPECT_EQ(ok(R"({"cmd":"count","collection":"people","query":{"age":46}})"), J(R"({"count":2})"));
  // Deleting the two people over 40 leaves Ada and Linus.
  EXPECT_EQ(ok(R"({"cmd":"delete","collection":"people","query":{"age":{"$gt":40}}})"),
            J(R"({"deleted":2})"));
  EXPECT_EQ(ok(R"({"cmd":"count","collection":"people","query":{}})"), J(R"({"count":2})"));
}

// The third document repeats _id 1, so the batch fails, naming that document by its zero-based
// position 2, and none of the three is kept.
TEST_F(EngineTest, InsertManyIsAllOrNothing) {
  const DbError e =
      err(R"({"cmd":"insert_many","collection":"c","docs":[{"_id":1},{"_id":2},{"_id":1}]})");
  EXPECT_EQ(e.message, "document 2: duplicate _id 1 in collection 'c'");
  EXPECT_EQ(ok(R"({"cmd":"count","collection":"c","query":{}})"), J(R"({"count":0})"));
  // A non-object document is rejected, with its JSON text quoted in the message.
  EXPECT_EQ(err(R"({"cmd":"insert","collection":"c","doc":[1]})").message,
            "a document must be a JSON object, got [1]");
}

// Groups by age and counts each group, sorts by count descending and then by _id, and keeps the
// first group: age 45 with two people.
TEST_F(EngineTest, AggregateExplainAndIndexes) {
  seed_people();
  EXPECT_EQ(ok(R"({"cmd":"aggregate","collection":"people","pipeline":[
      {"$group":{"_id":"$age","n":{"$sum":1}}},{"$sort":[{"n":-1},{"_id":1}]},{"$limit":1}]})"),
            J(R"([{"_id":45,"n":2}])"));
  // explain runs the inner command and reports how it ran. An _id equality uses the primary index
  // and examines one document, while a filter on age scans all four documents to return two.
  Json plan =
      ok(R"({"cmd":"explain","inner":{"cmd":"find","collection":"people","query":{"_id":2}}})");
  EXPECT_EQ(plan["strategy"], "id_lookup");
  EXPECT_EQ(plan["index_used"], "_id_");
  EXPECT_EQ(plan["examined"], 1);
  EXPECT_EQ(plan["returned"], 1);
  plan =
      ok(R"({"cmd":"explain","inner":{"cmd":"count","collection":"people","query":{"age":45}}})");
  EXPECT_EQ(plan["strategy"], "collection_scan");
  EXPECT_EQ(plan["examined"], 4);
  EXPECT_EQ(plan["returned"], 2);
  EXPECT_TRUE(plan["elapsed_ms"].is_number());
  // A new collection has only the primary index on _id. Listing indexes of a collection that does
  // not exist is a kNotFound error, unlike count.
  EXPECT_EQ(ok(R"({"cmd":"list_indexes","collection":"people"})"),
            J(R"([{"fields":["_id"],"name":"_id_","type":"primary","unique":true}])"));
  EXPECT_EQ(err(R"({"cmd":"list_indexes","collection":"ghosts"})").kind, ErrorKind::kNotFound);
}

TEST_F(EngineTest, TextSearchRanksAndHighlights) {
  ok(R"({"cmd":"insert_many","collection":"articles","docs":[
    {"_id":1,"title":"Gardening","body":"Tomatoes need sun. Water tomatoes daily."},
    {"_id":2,"title":"Cooking with tomatoes","body":"A sauce from tomatoes, tomatoes and more tomatoes."},
    {"_id":3,"title":"Databases","body":"Indexes make queries fast."}]})");
  // Searching before an index exists is an error, not an empty result.
  EXPECT_EQ(err(R"({"cmd":"text_search","collection":"articles","query":"tomato"})").message,
            "collection has no text index");
  // indexed reports the three documents already present when the index was built.
  EXPECT_EQ(ok(R"({"cmd":"create_text_index","collection":"articles","fields":["title","body"]})")
                ["indexed"],
            3);
  // Indexed after creation too.
  ok(R"({"cmd":"insert","collection":"articles","doc":{"_id":4,"title":"Soup","body":"no fruit here"}})");
  // Document 2 ranks first with the higher score. With highlight on, matched words in each field
  // are wrapped in mark tags, and the full document is returned under document.
  Json hits =
      ok(R"({"cmd":"text_search","collection":"articles","query":"tomatoes","highlight":true})");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["_id"], 2);  // more occurrences, and in the title too
  EXPECT_EQ(hits[1]["_id"], 1);
  EXPECT_GT(hits[0]["score"].get<double>(), hits[1]["score"].get<double>());
  EXPECT_NE(hits[0]["highlights"]["title"].get<std::string>().find("<mark>tomatoes</mark>"),
            std::string::npos);
  EXPECT_EQ(hits[0]["document"]["title"], "Cooking with tomatoes");
  // Without highlight, the hits carry no highlights member.
  hits = ok(R"({"cmd":"text_search","collection":"articles","query":"soup","limit":5})");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].contains("highlights"));
  // Updates and deletes keep the index in step.
  ok(R"({"cmd":"update","collection":"articles","query":{"_id":4},"update":{"$set":{"title":"Tomato soup"}}})");
  ok(R"({"cmd":"delete","collection":"articles","query":{"_id":1}})");
  // After the update and delete, only document 4 matches. tomato finds Tomato in its new title but
  // not tomatoes in document 2, and the unbalanced quote does not make the search fail.
  hits = ok(R"({"cmd":"text_search","collection":"articles","query":"tomato OR \"unbalanced"})");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["_id"], 4);
  // The text index is listed after the primary one, with its fields in the order they were given.
  EXPECT_EQ(ok(R"({"cmd":"list_indexes","collection":"articles"})")[1]["fields"],
            J(R"(["title","body"])"));
}

// SQL runs inside the chosen database. Statements take ? values from params, writes reply with
// rows_affected, and reads reply with column names and rows.
TEST_F(EngineTest, SqlReadsWritesAndCatalogue) {
  EXPECT_EQ(
      ok(R"j({"cmd":"sql","engine":"sql","sql":"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL)"})j"),
      J(R"({"rows_affected":0})"));
  ok(R"j({"cmd":"sql","engine":"sql","sql":"CREATE UNIQUE INDEX t_name ON t(name)"})j");
  // The first row takes its name and score from params and the second uses literals. The id column
  // is filled in automatically, so a gets id 1.
  EXPECT_EQ(
      ok(R"j({"cmd":"sql","engine":"sql","sql":"INSERT INTO t(name, score) VALUES (?, ?), ('b', 2.5)","params":["a",null]})j"),
      J(R"({"rows_affected":2})"));
  // Besides SELECT, the engine answers SHOW TABLES, DESCRIBE (in any case, with a trailing
  // semicolon allowed) and SHOW INDEXES. A blob comes back as a hex string.
  struct Case {
    std::string cmd;
    std::string reply;
  } cases[] = {
      {R"({"sql":"SELECT id, name, score FROM t WHERE name = ?","params":["a"]})",
       R"({"columns":["id","name","score"],"rows":[[1,"a",null]]})"},
      {R"({"sql":"SHOW TABLES"})", R"({"columns":["name","type"],"rows":[["t","table"]]})"},
      {R"({"sql":"describe t;"})",
       R"({"columns":["name","type","nullable","default","primary_key"],"rows":[["id","INTEGER",true,null,true],["name","TEXT",false,null,false],["score","REAL",true,null,false]]})"},
      {R"({"sql":"SHOW INDEXES FROM t"})",
       R"({"columns":["name","unique","origin","columns"],"rows":[["t_name",true,"create index",["name"]]]})"},
      {R"({"sql":"SELECT x'00ff' AS b, 1.5 AS f"})",
       R"({"columns":["b","f"],"rows":[["00ff",1.5]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Only cmd is added; engine is left out, and the sql command still succeeds without it.
    Json cmd = J(c.cmd);
    cmd["cmd"] = "sql";
    auto r = engine_->run(cmd, Access::kReadOnly);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(dump_json(*r), c.reply);
  }
  struct Bad {
    std::string sql;
    std::string error;
  } bad[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT * FROM nope", "no such table: nope"},
      {"DESCRIBE nope", "no such table: nope"},
      {"SELECT * FROM _tesvo_documents",
       "access to the internal table _tesvo_documents is not allowed"},
      {"ATTACH 'x.db' AS x", "ATTACH and DETACH are not available"},
      {"BEGIN", "transaction control is not available; each request runs as one transaction"},
      {"PRAGMA table_info(t)",
       "PRAGMA is not available; use DESCRIBE t, SHOW TABLES or SHOW INDEXES FROM t"},
      {"SELECT ?", "statement has 1 parameter(s) but 'params' holds 0"},
      {"INSERT INTO t(name) VALUES ('c'); INSERT INTO t(name) VALUES ('a')",
       "UNIQUE constraint failed: t.name"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.sql);
    // Building the command with Json and dump() escapes the quotes inside the SQL text.
    EXPECT_EQ(err(Json{{"cmd", "sql"}, {"sql", b.sql}}.dump()).message, b.error);
  }
  // The failed two-statement request left nothing behind.
  EXPECT_EQ(ok(R"({"cmd":"sql","sql":"SELECT count(*) AS n FROM t"})")["rows"], J("[[2]]"));
}

// Under Access::kReadOnly, each command that could change data is refused with kForbidden. This
// includes SQL writes placed after a WITH clause, written in lowercase after leading space, or
// placed in a second statement after a SELECT. Reads still run and show that nothing changed.
TEST_F(EngineTest, ReadOnlyAccessRefusesEveryWrite) {
  ok(R"j({"cmd":"sql","sql":"CREATE TABLE t(x)"})j");
  ok(R"({"cmd":"insert","collection":"c","doc":{"a":1}})");
  const char* writes[] = {
      R"({"cmd":"insert","collection":"c","doc":{"a":1}})",
      R"({"cmd":"insert_many","collection":"c","docs":[{"a":1}]})",
      R"({"cmd":"update","collection":"c","query":{},"update":{"$set":{"a":2}}})",
      R"({"cmd":"delete","collection":"c","query":{"a":1}})",
      R"({"cmd":"create_text_index","collection":"c","fields":["a"]})",
      R"({"cmd":"tsdb","engine":"tsdb","op":"write","measurement":"m","points":[{"ts":1,"fields":{"v":1}}]})",
      R"j({"cmd":"sql","engine":"sql","sql":"INSERT INTO t VALUES (1)"})j",
      R"({"cmd":"sql","engine":"sql","sql":"  with x as (select 1) insert into t select * from x"})",
      R"({"cmd":"sql","engine":"sql","sql":"DROP TABLE t"})",
      R"({"cmd":"sql","engine":"sql","sql":"SELECT 1; DELETE FROM t"})",
  };
  for (const char* w : writes) {
    SCOPED_TRACE(w);
    const DbError e = err(w, Access::kReadOnly);
    EXPECT_EQ(e.kind, ErrorKind::kForbidden);
    // Only the message prefix is fixed; the rest names the refused operation.
    EXPECT_EQ(e.message.rfind("permission denied: read-only access cannot run ", 0), 0u)
        << e.message;
  }
  EXPECT_EQ(ok(R"({"cmd":"count","collection":"c","query":{}})", Access::kReadOnly),
            J(R"({"count":1})"));
  EXPECT_EQ(ok(R"({"cmd":"sql","sql":"SELECT count(*) FROM t"})", Access::kReadOnly)["rows"],
            J("[[0]]"));
}

// Five cpu points spread over two hosts and two dc tags. Host b's second point carries an extra
// field, other, next to usage.
TEST_F(EngineTest, TimeSeriesBucketsAggregatesAndGroups) {
  ok(R"({"cmd":"tsdb","engine":"tsdb","op":"write","measurement":"cpu","points":[
    {"ts":0,"tags":{"host":"a","dc":"x"},"fields":{"usage":10}},
    {"ts":30000,"tags":{"host":"a","dc":"x"},"fields":{"usage":20}},
    {"ts":60000,"tags":{"host":"a","dc":"x"},"fields":{"usage":40}},
    {"ts":0,"tags":{"host":"b","dc":"x"},"fields":{"usage":1}},
    {"ts":90000,"tags":{"host":"b","dc":"y"},"fields":{"usage":3,"other":1}}]})");
  // With interval, points fall into buckets: host a's 10 and 20 at 0 and 30000 average to 15 in
  // bucket 0. end is exclusive, so count over 0 to 60000 sees three points. rate for host a is (40
  // - 10) over 60 seconds, which is 0.5. The 50th percentile of 10, 20 and 40 is 20. With no agg,
  // raw points come back with their tags.
  struct Case {
    std::string args;
    std::string series;
  } cases[] = {
      {R"({"agg":"mean","interval":60000,"group_by":["host"]})",
       R"([{"points":[{"ts":0,"value":15.0},{"ts":60000,"value":40.0}],"tags":{"host":"a"}},{"points":[{"ts":0,"value":1.0},{"ts":60000,"value":3.0}],"tags":{"host":"b"}}])"},
      {R"({"agg":"sum","tags":{"dc":"x"}})", R"([{"points":[{"ts":0,"value":71.0}],"tags":{}}])"},
      {R"({"agg":"count","interval":60000,"start":0,"end":60000})",
       R"([{"points":[{"ts":0,"value":3}],"tags":{}}])"},
      {R"({"agg":"max","tags":{"host":"a"}})", R"([{"points":[{"ts":0,"value":40.0}],"tags":{}}])"},
      {R"({"agg":"min","tags":{"host":"a"}})", R"([{"points":[{"ts":0,"value":10.0}],"tags":{}}])"},
      {R"({"agg":"first","tags":{"host":"a"},"start":1})",
       R"([{"points":[{"ts":1,"value":20.0}],"tags":{}}])"},
      {R"({"agg":"last","group_by":["dc"]})",
       R"([{"points":[{"ts":0,"value":40.0}],"tags":{"dc":"x"}},{"points":[{"ts":90000,"value":3.0}],"tags":{"dc":"y"}}])"},
      {R"({"agg":"rate","tags":{"host":"a"}})", R"([{"points":[{"ts":0,"value":0.5}],"tags":{}}])"},
      {R"({"agg":"percentile","p":50,"tags":{"host":"a"}})",
       R"([{"points":[{"ts":0,"value":20.0}],"tags":{}}])"},
      {R"({"tags":{"host":"b"},"end":1})",
       R"([{"points":[{"tags":{"dc":"x","host":"b"},"ts":0,"value":1}],"tags":{}}])"},
  };
  // Each case only states its options; op, measurement and field are the same for all of them and
  // are added here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Json cmd = J(c.args);
    cmd["cmd"] = "tsdb";
    cmd["op"] = "query";
    cmd["measurement"] = "cpu";
    cmd["field"] = "usage";
    auto r = engine_->run(cmd, Access::kReadOnly);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(dump_json((*r)["series"]), c.series);
  }
  // Errors name the bad option. An unknown aggregate lists the supported ones, percentile without
  // p is refused, and times must be integer epoch milliseconds.
  EXPECT_EQ(
      err(R"({"cmd":"tsdb","measurement":"cpu","field":"usage","agg":"median"})").message,
      "unsupported aggregate: median (mean, sum, min, max, count, first, last, rate, percentile)");
  EXPECT_EQ(err(R"({"cmd":"tsdb","measurement":"cpu","field":"usage","agg":"percentile"})").message,
            "percentile needs 'p' between 0 and 100");
  EXPECT_EQ(
      err(R"({"cmd":"tsdb","measurement":"cpu","field":"usage","start":"yesterday"})").message,
      "'start' must be an integer (epoch milliseconds), got \"yesterday\"");
}

// Each case must end with a fixed error and not crash or run on. The one exception is a recursive
// SQL query, which must succeed but stop at kMaxSqlRows with truncated set.
TEST_F(EngineTest, HostileInputFailsCleanly) {
  std::string deep = R"({"a":1})";
  // Fifty $or wraps nest the filter far past the limit of 32.
  for (int i = 0; i < 50; ++i) deep = R"({"$or":[)" + deep + "]}";
  Json big = Json::object();
  // The blob alone is exactly kMaxDocumentBytes long, so the document around it is over the limit,
  // as the reported size shows.
  big["blob"] = std::string(kMaxDocumentBytes, 'x');
  struct Case {
    Json cmd;
    std::string error;
  } cases[] = {
      {Json{{"cmd", "find"}, {"collection", "c"}, {"query", J(deep)}},
       "filter nesting too deep (limit 32)"},
      {Json{{"cmd", "insert"}, {"collection", "c"}, {"doc", big}},
       "document too large (16777260 bytes, limit 16777216)"},
      {J(R"({"cmd":"drop"})"), "unknown command: drop"},
      {J(R"({"cmd":"find","collection":"c","db":"../etc"})"),
       "invalid database name: \"../etc\" (letters, digits, '_' and '-', at most 64)"},
      {J(R"({"cmd":"find","collection":"c","db":"other"})"), "database not found: other"},
      {J(R"({"cmd":"find"})"), "missing 'collection'"},
      {J(R"({"collection":"c"})"), "missing 'cmd'"},
      {J(R"({"cmd":"sql","sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c"})"),
       ""},
  };
  // An empty expected error marks the one case that should succeed.
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = engine_->run(c.cmd, Access::kReadWrite);
    if (c.error.empty()) {
      // An endless query is cut at the row cap rather than running for ever.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)["rows"].size(), kMaxSqlRows);
      EXPECT_EQ((*r)["truncated"], true);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A $set through a dotted path of 151 segments would nest deeper than the 100-level limit. The
// update is refused, and the document stays exactly as inserted.
TEST_F(EngineTest, UpdatesCannotMakeADocumentUnreadable) {
  ok(R"({"cmd":"insert","collection":"c","doc":{"_id":1}})");
  std::string path = "a";
  for (int i = 0; i < 150; ++i) path += ".a";
  EXPECT_EQ(err(Json{{"cmd", "update"},
                     {"collection", "c"},
                     {"query", Json::object()},
                     {"update", {{"$set", {{path, 1}}}}}}
                    .dump())
                .message,
            "document nested too deeply (limit 100 levels)");
  EXPECT_EQ(ok(R"({"cmd":"find","collection":"c","query":{}})"), J(R"([{"_id":1}])"));
}

// The first engine is destroyed at the end of its block. A second engine opened on the same
// directory must list both databases and return the document and the SQL row. The process id in
// the directory name keeps concurrent runs apart.
TEST(EngineFiles, AcknowledgedWritesSurviveReopening) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("devdb-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    auto e = Engine::open(dir.string());
    ASSERT_TRUE(e.has_value()) << e.error();
    ASSERT_TRUE(
        (*e)->run(J(R"({"cmd":"insert","db":"shop","collection":"c","doc":{"_id":"k","v":1}})"),
                  Access::kReadWrite)
            .has_value());
    ASSERT_TRUE(
        (*e)->run(
                J(R"j({"cmd":"sql","db":"shop","sql":"CREATE TABLE t(x); INSERT INTO t VALUES (7)"})j"),
                Access::kReadWrite)
            .has_value());
  }
  auto e = Engine::open(dir.string());
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ((*e)->database_names(), (std::vector<std::string>{"default", "shop"}));
  auto found =
      (*e)->run(J(R"({"cmd":"find","db":"shop","collection":"c","query":{}})"), Access::kReadOnly);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, J(R"([{"_id":"k","v":1}])"));
  auto rows =
      (*e)->run(J(R"({"cmd":"sql","db":"shop","sql":"SELECT x FROM t"})"), Access::kReadOnly);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)["rows"], J("[[7]]"));
  // Closes the engine before its directory is deleted.
  e->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tesvo::devdb
