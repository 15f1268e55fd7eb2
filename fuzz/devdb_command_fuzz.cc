// Any sequence of commands, as a read-write caller, against a fresh in-memory development
// database holding a little of everything (documents, a text index, SQL tables, points). Each
// command must get a result or an error, never a crash; a result must survive the trip through the
// wire's JSON rules; and a document whose insert was acknowledged must be found by its _id straight
// afterwards.
//
// Input: commands separated by NUL, each a JSON object; parts that are not JSON are skipped.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "devdb/engine.h"

namespace {

using tesvo::Json;
using tesvo::devdb::Access;
using tesvo::devdb::Engine;

void check(bool ok) {
  if (!ok) std::abort();
}

// Fixed data rather than the demo seed, whose time series moves with the clock: a failing input
// must fail again when replayed.
const char* const kFixture[] = {
    R"j({"cmd":"insert_many","collection":"users","docs":[{"_id":"u1","name":"Ann","age":31,"tags":["a","b"],"addr":{"city":"Oslo"}},{"_id":"u2","name":"Bob","age":null,"tags":[]},{"_id":3,"name":"Cy","age":2.5}]})j",
    R"j({"cmd":"insert_many","collection":"orders","docs":[{"_id":"o1","user":"u1","total":10,"items":[{"sku":"p1","qty":2},{"sku":"p2","qty":1}]},{"_id":"o2","user":"u2","total":5.5,"items":[]}]})j",
    R"j({"cmd":"insert_many","collection":"articles","docs":[{"_id":"a1","title":"Fast lookups","body":"An index turns a scan into a lookup."},{"_id":"a2","title":"Pipelines","body":"Stages group and sort documents."}]})j",
    R"j({"cmd":"create_text_index","collection":"articles","fields":["title","body"]})j",
    R"j({"cmd":"sql","engine":"sql","sql":"CREATE TABLE products(sku TEXT PRIMARY KEY, name TEXT, price REAL); CREATE INDEX by_name ON products(name); INSERT INTO products VALUES ('p1','Pen',1.5),('p2','Book',12)"})j",
    R"j({"cmd":"tsdb","op":"write","measurement":"cpu","points":[{"ts":0,"tags":{"host":"h1"},"fields":{"usage":1.5}},{"ts":60000,"tags":{"host":"h2"},"fields":{"usage":3}},{"ts":120000,"tags":{"host":"h1"},"fields":{"usage":2,"load":0.5}}]})j",
};

// A statement may run up to the database's own time limit, which is as long as the fuzzer
// allows one input: recursive queries are left to the SQL engine's own tests.
bool may_run_long(std::string_view text) {
  constexpr std::string_view kWord = "recursive";
  const auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  return std::search(text.begin(), text.end(), kWord.begin(), kWord.end(), same) != text.end();
}

void expect_found(Engine& engine, const Json& insert, const Json& id) {
  Json probe = {{"cmd", "count"}, {"query", {{"_id", {{"$eq", id}}}}}};
  for (const char* key : {"db", "collection"}) {
    if (const Json* v = tesvo::find_member(insert, key)) probe[key] = *v;
  }
  auto found = engine.run(probe, Access::kReadOnly);
  check(found.has_value());
  const Json* n = tesvo::find_member(*found, "count");
  check(n != nullptr && n->is_number_integer() && n->get<std::int64_t>() >= 1);
}

void run_one(Engine& engine, std::string_view text) {
  if (may_run_long(text)) return;
  auto command = tesvo::parse_json(text);
  if (!command || !command->is_object()) return;
  auto result = engine.run(*command, Access::kReadWrite);
  if (!result) {
    check(!result.error().message.empty());
    return;
  }
  // Replies go out as compact JSON and are read back by the same rules.
  auto again = tesvo::parse_json(tesvo::dump_json(*result));
  check(again.has_value() && *again == *result);

  const std::string* cmd = tesvo::find_string(*command, "cmd");
  if (cmd != nullptr && *cmd == "insert") {
    const Json* id = tesvo::find_member(*result, "inserted_id");
    check(id != nullptr);
    expect_found(engine, *command, *id);
  } else if (cmd != nullptr && *cmd == "insert_many") {
    const Json* ids = tesvo::find_member(*result, "inserted_ids");
    check(ids != nullptr && ids->is_array());
    for (const Json& id : *ids) expect_found(engine, *command, id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto engine = Engine::open(std::nullopt);
  check(engine.has_value());
  for (const char* command : kFixture)
    check((*engine)->run(*tesvo::parse_json(command), Access::kReadWrite).has_value());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t nul = input.find('\0');
    run_one(**engine, input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return 0;
}
