/*
 * Exercises devdb's query layer in-process: filter compilation and matching, sort specs and value
 * ordering, update operators, and aggregation pipelines, including $lookup through a
 * CollectionLoader. Most tests are tables whose cases are compiled, then run against a fixed
 * document or document set. Error cases compare only a prefix of the message, so messages may
 * carry extra detail after the checked part.
 */
#include "devdb/query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "devdb/pipeline.h"

namespace tesvo::devdb {
namespace {

// Parses a literal and dereferences the result, so every test text must be valid JSON.
Json J(const char* text) { return *parse_json(text); }

// One document holds strings, numbers, an array of scalars, a nested object, an array of objects,
// null and a boolean, so each case probes one matching rule against it.
TEST(Filter, MatchesTable) {
  const Json doc = J(R"({"_id":1,"name":"Ada","age":36,"score":7.5,"tags":["math","code"],
    "address":{"city":"London","zip":"N1"},"items":[{"sku":"a","qty":2},{"sku":"b","qty":5}],
    "nothing":null,"flag":true})");
  struct Case {
    const char* filter;
    bool match;
  } cases[] = {
      {"{}", true},
      {R"({"name":"Ada"})", true},
      {R"({"name":"ada"})", false},
      {R"({"age":36.0})", true},              // numbers compare by value
      {R"({"tags":"code"})", true},           // array membership
      {R"({"tags":["math","code"]})", true},  // whole-array equality
      {R"({"tags":["code","math"]})", false},
      {R"({"address.city":"London"})", true},  // dotted path
      {R"({"items.sku":"b"})", true},          // path through an array of objects
      {R"({"items.1.qty":5})", true},          // numeric segment indexes
      {R"({"items.qty":{"$gt":4}})", true},
      {R"({"items.qty":{"$gt":5}})", false},
      {R"({"age":{"$gte":36,"$lt":40}})", true},
      {R"({"age":{"$gt":36}})", false},
      {R"({"age":{"$lte":"99"}})", false},  // no cross-type ranges
      {R"({"name":{"$gt":"A"}})", true},
      {R"({"age":{"$ne":36}})", false},
      {R"({"missing":{"$ne":1}})", true},
      {R"({"age":{"$in":[1,36]}})", true},
      {R"({"tags":{"$in":["x","math"]}})", true},
      {R"({"age":{"$nin":[1,36]}})", false},
      {R"({"missing":{"$exists":false}})", true},
      {R"({"nothing":{"$exists":true}})", true},
      {R"({"missing":null})", true},  // a missing field equals null
      {R"({"nothing":null})", true},
      {R"({"name":null})", false},
      {R"({"name":{"$regex":"^a","$options":"i"}})", true},
      {R"({"name":{"$regex":"^a"}})", false},
      {R"({"tags":{"$regex":"^co"}})", true},
      {R"({"age":{"$not":{"$gt":40}}})", true},
      {R"({"$or":[{"age":1},{"name":"Ada"}]})", true},
      {R"({"$and":[{"age":36},{"name":"Bob"}]})", false},
      {R"({"$nor":[{"age":1},{"name":"Bob"}]})", true},
      {R"({"flag":true,"age":36})", true},
      {R"({"tags":{"$size":2}})", true},
      {R"({"tags":{"$all":["code","math"]}})", true},
      {R"({"items":{"$elemMatch":{"sku":"a","qty":{"$gte":2}}}})", true},
      {R"({"items":{"$elemMatch":{"sku":"a","qty":5}}})", false},
      {R"({"address":{"city":"London","zip":"N1"}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Every filter in this table must compile. A compile error fails the case with its message
    // instead of reporting a mismatch.
    auto f = Filter::compile(J(c.filter));
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->matches(doc), c.match);
  }
}

TEST(Filter, RejectsWithClearMessages) {
  std::string deep = R"({"a":1})";
  // Each pass wraps one more $and around the filter, giving 40 levels, past the limit of 32.
  for (int i = 0; i < 40; ++i) deep = R"({"$and":[)" + deep + "]}";
  std::string big_in = R"({"a":{"$in":[)";
  // 1001 values (0 to 1000) is one more than the limit of 1000. The conditional keeps a comma from
  // coming before the first value.
  for (int i = 0; i < 1001; ++i) big_in += (i ? "," : "") + std::to_string(i);
  big_in += "]}}";
  struct Case {
    std::string filter;
    std::string error;
  } cases[] = {
      {R"({"$where":"1"})", "unsupported query operator: $where"},
      {R"({"a":{"$near":[1,2]}})", "unsupported query operator: $near"},
      {R"({"a":{"$gt":1,"b":2}})", "cannot mix operators and field names in the condition on 'a'"},
      {R"({"$or":{}})", "$or needs a non-empty array of filters"},
      {R"({"a":{"$in":5}})", "$in needs an array"},
      {R"({"a":{"$regex":"("}})", "invalid $regex: missing ): ("},
      {R"({"a":{"$regex":"x","$options":"g"}})", "unsupported $options flag: g"},
      {R"([1])", "filter must be an object, got [1]"},
      {deep, "filter nesting too deep (limit 32)"},
      {big_in, "$in list too long (1001 values, limit 1000)"},
      {R"({"a":{"$regex":"a{1000}b{1000}c{1000}"}})", "$regex too complex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.substr(0, 80));
    auto f = Filter::compile(J(c.filter.c_str()));
    ASSERT_FALSE(f.has_value());
    // Prefix comparison lets the compiler append details, such as the position in the invalid
    // regex.
    EXPECT_EQ(f.error().substr(0, c.error.size()), c.error);
  }
}

TEST(Filter, CatastrophicPatternRunsInLinearTime) {
  // A backtracking engine needs exponential time for this pattern on a long non-matching text.
  auto f = Filter::compile(J(R"({"s":{"$regex":"(a+)+$"}})"));
  ASSERT_TRUE(f.has_value()) << f.error();
  // The text ends in '!', so $ cannot follow a run of a's and the match fails. With the '!' first,
  // the trailing run matches. There is no timing assertion, so a slow engine shows up as a slow or
  // hung test.
  EXPECT_FALSE(f->matches(Json{{"s", std::string(200000, 'a') + "!"}}));
  EXPECT_TRUE(f->matches(Json{{"s", "!" + std::string(200000, 'a')}}));
}

TEST(Compare, TypeOrderForSorting) {
  std::vector<Json> docs;
  for (const char* v : {"true", "[1]", "{\"a\":1}", "\"b\"", "\"a\"", "2.5", "-3", "null", "10"}) {
    docs.push_back(Json{{"v", J(v)}});
  }
  docs.push_back(Json::object());  // a missing field sorts as null
  // The expected order is null and missing first, then numbers by value, strings, objects, arrays
  // and booleans.
  sort_documents(docs, *compile_sort(J(R"({"v":1})")));
  std::string order;
  for (const Json& d : docs) order += (d.contains("v") ? dump_json(d["v"]) : "missing") + " ";
  EXPECT_EQ(order, "null missing -3 2.5 10 \"a\" \"b\" {\"a\":1} [1] true ");

  // The array-of-pairs form gives the same spec. Descending order puts true, the highest type,
  // first. A direction of 2 is rejected.
  sort_documents(docs, *compile_sort(J(R"([["v",-1]])")));
  EXPECT_EQ(docs.front()["v"], true);
  EXPECT_FALSE(compile_sort(J(R"({"v":2})")).has_value());
}

TEST(Compare, LargeIntegersStayExact) {
  // 9007199254740992 is 2^53, where doubles stop telling neighbouring integers apart, so this
  // passes only if integers compare exactly. 18446744073709551615 is 2^64 − 1, the largest
  // unsigned 64-bit value, which must still rank above −1.
  EXPECT_LT(compare_values(J("9007199254740992"), J("9007199254740993")), 0);
  EXPECT_GT(compare_values(J("18446744073709551615"), J("-1")), 0);
  EXPECT_EQ(compare_values(J("3"), J("3.0")), 0);
}

// Each case starts from a fresh copy of the same document, so cases do not affect one another.
// Expected texts list keys alphabetically, as dump_json prints them. The "a.b" case fails because
// a holds a number, not an object.
TEST(Update, OperatorsTable) {
  struct Case {
    const char* update;
    const char* result;  // or the error's start
    bool ok;
  } cases[] = {
      {R"({"$set":{"a":2,"n.x":1}})", R"({"_id":1,"a":2,"l":[1],"n":{"x":1}})", true},
      {R"({"$unset":{"a":""}})", R"({"_id":1,"l":[1],"n":{}})", true},
      {R"({"$inc":{"a":5,"c":1}})", R"({"_id":1,"a":6,"c":1,"l":[1],"n":{}})", true},
      {R"({"$inc":{"a":0.5}})", R"({"_id":1,"a":1.5,"l":[1],"n":{}})", true},
      {R"({"$push":{"l":2,"m":"x"}})", R"({"_id":1,"a":1,"l":[1,2],"m":["x"],"n":{}})", true},
      {R"({"$push":{"l":{"$each":[2,3]}}})", R"({"_id":1,"a":1,"l":[1,2,3],"n":{}})", true},
      {R"({"$set":{"l.0":9}})", R"({"_id":1,"a":1,"l":[9],"n":{}})", true},
      {R"({"$rename":{"a":"b"}})", "unsupported update operator: $rename", false},
      {R"({"a":1})", "update must use operators ($set, $unset, $inc, $push); got field 'a'", false},
      {R"({"$set":{"_id":2}})", "cannot modify _id", false},
      {R"({"$inc":{"a":"x"}})", "$inc needs a number for 'a'", false},
      {R"({"$inc":{"l":1}})", "$inc on 'l', which is not a number", false},
      {R"({"$push":{"a":1}})", "$push on 'a', which is not an array", false},
      {R"({"$set":{"a.b":1}})", "cannot set 'a.b'", false},
      {R"({})", "update must be a non-empty object", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    Json doc = J(R"({"_id":1,"a":1,"l":[1],"n":{}})");
    auto r = apply_update(doc, J(c.update));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(dump_json(doc), c.result);
    } else {
      EXPECT_EQ(r.error().substr(0, std::string(c.result).size()), c.result);
    }
  }
  // apply_update returns whether the document changed, so setting a field to its current value
  // yields false.
  Json doc = J(R"({"a":1})");
  auto same = apply_update(doc, J(R"({"$set":{"a":1}})"));
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);  // not modified
}

// The loader knows only "users", and any other collection name fails. The $group row for ann sums
// 10 + 7.5 = 17.5 and averages 8.75. In the preserving $unwind, bob's empty items array is kept as
// one row, giving 2 + 1 + 1 = 4.
TEST(Pipeline, StagesTable) {
  const std::vector<Json> docs = {
      J(R"({"_id":1,"user":"ann","total":10,"items":["a","b"]})"),
      J(R"({"_id":2,"user":"bob","total":5,"items":[]})"),
      J(R"({"_id":3,"user":"ann","total":7.5,"items":["c"]})"),
  };
  const CollectionLoader load = [](const std::string& name) -> Expected<std::vector<Json>> {
    if (name != "users") return fail("no " + name);
    return std::vector<Json>{J(R"({"_id":"u1","name":"ann","tier":"gold"})"),
                             J(R"({"_id":"u2","name":"bob","tier":"free"})")};
  };
  struct Case {
    const char* pipeline;
    const char* rows;
  } cases[] = {
      {R"([{"$match":{"user":"ann"}},{"$count":"n"}])", R"([{"n":2}])"},
      {R"([{"$group":{"_id":"$user","sum":{"$sum":"$total"},"n":{"$sum":1},"avg":{"$avg":"$total"},
           "min":{"$min":"$total"},"max":{"$max":"$total"},"c":{"$count":{}},"ids":{"$push":"$_id"},
           "first":{"$first":"$_id"},"last":{"$last":"$_id"}}}])",
       R"([{"_id":"ann","avg":8.75,"c":2,"first":1,"ids":[1,3],"last":3,"max":10,"min":7.5,"n":2,"sum":17.5},)"
       R"({"_id":"bob","avg":5.0,"c":1,"first":2,"ids":[2],"last":2,"max":5,"min":5,"n":1,"sum":5}])"},
      {R"([{"$group":{"_id":null,"n":{"$sum":1}}}])", R"([{"_id":null,"n":3}])"},
      {R"([{"$sort":{"total":-1}},{"$skip":1},{"$limit":1},{"$project":{"total":1}}])",
       R"([{"_id":3,"total":7.5}])"},
      {R"([{"$project":{"_id":0,"items":0,"total":0}}])",
       R"([{"user":"ann"},{"user":"bob"},{"user":"ann"}])"},
      {R"([{"$project":{"who":"$user","_id":0}},{"$limit":1}])", R"([{"who":"ann"}])"},
      {R"([{"$unwind":"$items"},{"$project":{"items":1}}])",
       R"([{"_id":1,"items":"a"},{"_id":1,"items":"b"},{"_id":3,"items":"c"}])"},
      {R"([{"$unwind":{"path":"$items","preserveNullAndEmptyArrays":true}},{"$count":"n"}])",
       R"([{"n":4}])"},
      {R"([{"$match":{"_id":2}},{"$lookup":{"from":"users","localField":"user","foreignField":"name","as":"u"}},
           {"$project":{"u.tier":1,"_id":0}}])",
       R"([{"u":[{"tier":"free"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipeline);
    auto p = Pipeline::compile(J(c.pipeline));
    ASSERT_TRUE(p.has_value()) << p.error();
    auto rows = p->run(docs, load);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    // Json(*rows) wraps the result rows in one array, so the whole output is compared as a single
    // text.
    EXPECT_EQ(dump_json(Json(*rows)), c.rows);
  }
}

// Every case fails at compile time, before any documents are involved.
TEST(Pipeline, RejectsBadStages) {
  struct Case {
    const char* pipeline;
    const char* error;
  } cases[] = {
      {R"({"$match":{}})", "'pipeline' must be an array of stages"},
      {R"([{"$out":"x"}])", "unsupported pipeline stage: $out"},
      {R"([{"$match":{},"$limit":1}])",
       "each pipeline stage must be an object with one stage name"},
      {R"([{"$group":{"_id":"$a","x":{"$stdDevPop":"$b"}}}])",
       "unsupported accumulator: $stdDevPop"},
      {R"([{"$group":{"x":{"$sum":1}}}])", "$group needs an '_id'"},
      {R"([{"$group":{"_id":{"$toUpper":"$a"}}}])", "unsupported expression operator: $toUpper"},
      {R"([{"$limit":0}])", "$limit must be positive"},
      {R"([{"$skip":-1}])", "$skip needs a non-negative integer, got -1"},
      {R"([{"$project":{"a":1,"b":0}}])", "$project cannot mix inclusion and exclusion"},
      {R"([{"$match":{"a":{"$where":1}}}])", "unsupported query operator: $where"},
      {R"([{"$lookup":{"from":"x"}}])", "$lookup needs 'localField' (text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipeline);
    auto p = Pipeline::compile(J(c.pipeline));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().substr(0, std::string(c.error).size()), c.error);
  }
}

// Joins and unwinds multiply; a pipeline that would hold more documents than the cap fails
// instead of taking the server's memory.
TEST(Pipeline, MultiplyingStagesAreCapped) {
  // 50,001 documents of two elements unwind to 100,002; 317 joined with 317 hold 100,806.
  std::vector<Json> docs;
  for (int i = 0; i < 50001; ++i) docs.push_back(Json{{"_id", i}, {"pair", {1, 2}}});
  // None of these documents has a field named none, so every document in few matches all 317
  // loaded ones in the $lookup case.
  const std::vector<Json> few(docs.begin(), docs.begin() + 317);
  const CollectionLoader load = [&few](const std::string&) -> Expected<std::vector<Json>> {
    return few;
  };
  struct Case {
    const char* pipeline;
    const char* error;
  } cases[] = {
      {R"([{"$unwind":"$pair"}])", "$unwind stage would hold more than 100000 documents"},
      {R"([{"$lookup":{"from":"c","localField":"none","foreignField":"none","as":"all"}}])",
       "$lookup stage would hold more than 100000 documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipeline);
    auto p = Pipeline::compile(J(c.pipeline));
    ASSERT_TRUE(p.has_value()) << p.error();
    // The $lookup case runs over the 317 documents, and the $unwind case over all 50,001.
    auto rows =
        p->run(std::string(c.pipeline).find("$lookup") != std::string::npos ? few : docs, load);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().substr(0, std::string(c.error).size()), c.error);
  }
  // Below the cap the same stages run.
  auto p = Pipeline::compile(J(R"([{"$limit":50000},{"$unwind":"$pair"},{"$count":"n"}])"));
  ASSERT_TRUE(p.has_value());
  auto rows = p->run(docs, load);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(dump_json(Json(*rows)), R"([{"n":100000}])");
}

}  // namespace
}  // namespace tesvo::devdb
