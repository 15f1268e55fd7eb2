/*
 * Validates and runs aggregation pipelines. compile checks every stage's argument and stores the
 * name and argument pairs. run then passes a vector of documents through the stages in order, each
 * stage building the next vector from the previous one. Filters and sort specifications are
 * compiled again at run time from the stored arguments, so compile only proves that they are
 * valid. $lookup pulls whole collections through the caller's loader, and $unwind and $lookup stop
 * with an error once a stage would exceed kMaxPipelineDocuments.
 */
#include "devdb/pipeline.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "devdb/query.h"

namespace tesvo::devdb {
namespace {

const char* const kAccumulators[] = {"$sum",   "$avg",  "$min",   "$max",
                                     "$count", "$push", "$first", "$last"};

// The accumulator names a $group field may use; any other name is refused at compile time.
bool is_accumulator(const std::string& name) {
  for (const char* a : kAccumulators) {
    if (name == a) return true;
  }
  return false;
}

// A field path is text that starts with '$' and has at least one more character, so "$a" qualifies
// but "$" alone does not.
bool is_field_path(const Json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() > 1 &&
         v.get_ref<const std::string&>()[0] == '$';
}

// Accepts unsigned or non-negative signed integers; negatives and floating values such as 2.0 are
// rejected.
Expected<std::uint64_t> non_negative(const std::string& stage, const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return fail(stage + " needs a non-negative integer, got " + dump_json(v));
}

Expected<void> check_group(const Json& arg) {
  if (!arg.is_object()) return fail("$group needs an object");
  const Json* id = find_member(arg, "_id");
  if (id == nullptr)
    return fail("$group needs an '_id' (a \"$field\" path, an object of paths, or null)");
  // _id may be any valid expression; a constant one puts every document into the same group.
  if (auto ok = check_expression(*id); !ok) return ok;
  for (auto it = arg.begin(); it != arg.end(); ++it) {
    if (it.key() == "_id") continue;
    // Output names become plain keys of the result row, so dotted names are refused.
    if (it.key().find('.') != std::string::npos) {
      return fail("$group output field '" + it.key() + "' cannot contain '.'");
    }
    // Each output field must be a one-key object, for example {"total": {"$sum": "$qty"}};
    // {"$sum":1,"$avg":1} is refused.
    if (!it->is_object() || it->size() != 1) {
      return fail("$group field '" + it.key() + "' needs one accumulator such as {\"$sum\": 1}");
    }
    const std::string& acc = it->begin().key();
    if (!is_accumulator(acc)) return fail("unsupported accumulator: " + acc);
    if (auto ok = check_expression(*it->begin()); !ok) return ok;
  }
  return {};
}

Expected<void> check_project(const Json& arg) {
  if (!arg.is_object() || arg.empty()) return fail("$project needs a non-empty object");
  bool include = false;
  bool exclude = false;
  for (auto it = arg.begin(); it != arg.end(); ++it) {
    const Json& v = *it;
    const bool flag = v.is_boolean() || v.is_number();
    if (flag) {
      // Numbers act as flags: 0 is off and any other number is on.
      const bool on = v.is_boolean() ? v.get<bool>() : v.get<double>() != 0;
      // _id flags are left out of the mixing test, so {"_id":0,"name":1} is allowed.
      if (it.key() == "_id") continue;
      (on ? include : exclude) = true;
    } else {
      if (auto ok = check_expression(v); !ok) return ok;
      // A computed field counts as inclusion, so it cannot be combined with an exclusion such as
      // {"x":0}.
      include = true;
    }
  }
  // For example {"a":1,"b":0} fails here.
  if (include && exclude) return fail("$project cannot mix inclusion and exclusion");
  return {};
}

Expected<void> check_unwind(const Json& arg) {
  const Json* path = &arg;
  if (arg.is_object()) {
    path = find_member(arg, "path");
    if (path == nullptr) return fail("$unwind needs 'path'");
    const Json* keep = find_member(arg, "preserveNullAndEmptyArrays");
    if (keep != nullptr && !keep->is_boolean())
      return fail("preserveNullAndEmptyArrays must be true or false");
  }
  // Whether it is given as text or as {"path": ...}, the path must be a "$field" text.
  if (!is_field_path(*path)) return fail("$unwind path must be a \"$field\" text");
  return {};
}

Expected<void> check_lookup(const Json& arg) {
  if (!arg.is_object()) return fail("$lookup needs an object");
  for (const char* m : {"from", "localField", "foreignField", "as"}) {
    const std::string* s = find_string(arg, m);
    if (s == nullptr || s->empty()) return fail(std::string("$lookup needs '") + m + "' (text)");
  }
  return {};
}

Expected<void> check_stage(const std::string& name, const Json& arg) {
  if (name == "$match") {
    auto f = Filter::compile(arg);
    if (!f) return Unexpected(std::move(f.error()));
    return {};
  }
  if (name == "$group") return check_group(arg);
  if (name == "$sort") {
    auto s = compile_sort(arg);
    if (!s) return Unexpected(std::move(s.error()));
    if (s->empty()) return fail("$sort needs at least one key");
    return {};
  }
  if (name == "$skip" || name == "$limit") {
    auto n = non_negative(name, arg);
    if (!n) return Unexpected(std::move(n.error()));
    // $limit 0 is refused, while $skip 0 is accepted and skips nothing.
    if (name == "$limit" && *n == 0) return fail("$limit must be positive");
    return {};
  }
  if (name == "$project") return check_project(arg);
  if (name == "$unwind") return check_unwind(arg);
  if (name == "$count") {
    // The name becomes a top-level key of the single output row, so it may not start with '$' or
    // contain '.'.
    if (!arg.is_string() || arg.get_ref<const std::string&>().empty() ||
        arg.get_ref<const std::string&>()[0] == '$' ||
        arg.get_ref<const std::string&>().find('.') != std::string::npos) {
      return fail("$count needs a field name (text without '$' or '.')");
    }
    return {};
  }
  if (name == "$lookup") return check_lookup(arg);
  return fail("unsupported pipeline stage: " + name);
}

// ---- running ----

struct Accumulator {
  std::string op;
  // The expression evaluated against each document; $count ignores it.
  Json expr;
  Json value;           // running sum, min, max, first, last, or the pushed array
  std::uint64_t n = 0;  // values seen (for $avg and $count)
  // Whether $min, $max or $first has taken a value yet.
  bool seen = false;
};

// Folds one document into one accumulator. missing is true only when the expression is a field
// path that is absent from the document; a field that is present but null is not missing.
void accumulate(Accumulator& acc, const Json& doc) {
  if (acc.op == "$count") {
    ++acc.n;
    return;
  }
  Json v = evaluate_expression(acc.expr, doc);
  const bool missing =
      is_field_path(acc.expr) &&
      path_lookup(doc, acc.expr.get_ref<const std::string&>().substr(1)) == nullptr;
  if (acc.op == "$sum") {
    // $sum skips values that are not numbers, including missing ones.
    if (v.is_number()) acc.value = add_numbers(acc.value, v);
  } else if (acc.op == "$avg") {
    // $avg counts only numeric values, so 2, "x" and 4 average to 3.
    if (v.is_number()) {
      acc.value = add_numbers(acc.value, v);
      ++acc.n;
    }
  } else if (acc.op == "$min" || acc.op == "$max") {
    // Missing and null values never become a $min or $max; the first value kept seeds the
    // comparison.
    if (missing || v.is_null()) return;
    const int c = acc.seen ? compare_values(v, acc.value) : 0;
    if (!acc.seen || (acc.op == "$min" ? c < 0 : c > 0)) acc.value = std::move(v);
    acc.seen = true;
  } else if (acc.op == "$push") {
    // A present null is pushed, but an absent field is not.
    if (!missing) acc.value.push_back(std::move(v));
  } else if (acc.op == "$first") {
    // $first keeps whatever the first document evaluated to, even when that document lacks the
    // field.
    if (!acc.seen) acc.value = std::move(v);
    acc.seen = true;
  } else if (acc.op == "$last") {
    acc.value = std::move(v);
  }
}

// Turns an accumulator into its output value. $avg with no numeric input gives null instead of
// dividing by zero; a sum of 9 over n = 3 gives 3.0.
Json finish(const Accumulator& acc) {
  if (acc.op == "$count") return acc.n;
  if (acc.op == "$avg") {
    if (acc.n == 0) return nullptr;
    return acc.value.get<double>() / static_cast<double>(acc.n);
  }
  return acc.value;
}

// Groups appear in order of first appearance: documents with ids "a", "b", "a" give two rows, a
// then b. Two ids share a group when their dump_json text is equal.
std::vector<Json> run_group(const std::vector<Json>& docs, const Json& arg) {
  const Json& id_expr = arg["_id"];
  struct Group {
    Json id;
    std::vector<std::pair<std::string, Accumulator>> accs;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const Json& doc : docs) {
    Json id = evaluate_expression(id_expr, doc);
    const std::string key = dump_json(id);
    // index maps that text to a position in groups; inserted is true only for an id not seen
    // before.
    auto [it, inserted] = index.emplace(key, groups.size());
    if (inserted) {
      Group g;
      g.id = std::move(id);
      // Each new group gets fresh accumulators in the argument's field order, with $sum and $avg
      // starting at 0 and $push at an empty array.
      for (auto f = arg.begin(); f != arg.end(); ++f) {
        if (f.key() == "_id") continue;
        Accumulator acc;
        acc.op = f->begin().key();
        acc.expr = *f->begin();
        if (acc.op == "$sum" || acc.op == "$avg") acc.value = 0;
        if (acc.op == "$push") acc.value = Json::array();
        g.accs.emplace_back(f.key(), std::move(acc));
      }
      groups.push_back(std::move(g));
    }
    for (auto& [name, acc] : groups[it->second].accs) accumulate(acc, doc);
  }
  std::vector<Json> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    Json row = Json::object();
    row["_id"] = g.id;
    // Each row holds _id first, then the output fields in argument order.
    for (const auto& [name, acc] : g.accs) row[name] = finish(acc);
    out.push_back(std::move(row));
  }
  return out;
}

// The part of `src` that a dotted inclusion path keeps, descending into arrays of objects the way
// paths do in filters; discarded when nothing is there.
Json project_path(const Json& src, const std::vector<std::string>& segs, std::size_t i) {
  // Every segment has been matched, so the whole value at this depth is kept.
  if (i == segs.size()) return src;
  if (src.is_object()) {
    auto it = src.find(segs[i]);
    if (it == src.end()) return Json(Json::value_t::discarded);
    Json sub = project_path(*it, segs, i + 1);
    if (sub.is_discarded()) return sub;
    return Json{{segs[i], std::move(sub)}};
  }
  if (src.is_array()) {
    Json out = Json::array();
    for (const Json& e : src) {
      if (!e.is_object()) continue;
      Json sub = project_path(e, segs, i);
      // Inside arrays, elements that are not objects are dropped and objects lacking the path
      // become {}: {"a":[{"b":1},{"c":2},3]} with path a.b gives {"a":[{"b":1},{}]}.
      out.push_back(sub.is_discarded() ? Json::object() : std::move(sub));
    }
    return out;
  }
  // A scalar reached before the path ends keeps nothing.
  return Json(Json::value_t::discarded);
}

// Combines the pieces of two inclusion paths that share a prefix: a.b and a.c merge into one "a"
// object holding both b and c. Arrays of equal length are merged element by element; any other
// pair is replaced by piece.
void merge_into(Json& dst, Json piece) {
  if (dst.is_object() && piece.is_object()) {
    for (auto it = piece.begin(); it != piece.end(); ++it) {
      auto have = dst.find(it.key());
      if (have == dst.end()) {
        dst[it.key()] = std::move(*it);
      } else {
        merge_into(*have, std::move(*it));
      }
    }
    return;
  }
  if (dst.is_array() && piece.is_array() && dst.size() == piece.size()) {
    for (std::size_t i = 0; i < dst.size(); ++i) merge_into(dst[i], std::move(piece[i]));
    return;
  }
  dst = std::move(piece);
}

// Picks the mode first: any non-_id field that is on, or that is an expression, makes this an
// inclusion. Otherwise every listed key is unset from a copy of the document.
Json run_project(const Json& doc, const Json& arg) {
  bool inclusion = false;
  bool keep_id = true;
  for (auto it = arg.begin(); it != arg.end(); ++it) {
    const Json& v = *it;
    const bool flag = v.is_boolean() || v.is_number();
    const bool on = flag && (v.is_boolean() ? v.get<bool>() : v.get<double>() != 0);
    if (it.key() == "_id" && flag) {
      keep_id = on;
      continue;
    }
    if (!flag || on) inclusion = true;
  }
  if (!inclusion) {
    Json out = doc;
    for (auto it = arg.begin(); it != arg.end(); ++it) path_unset(out, it.key());
    if (!keep_id) out.erase("_id");
    return out;
  }
  Json out = Json::object();
  // In inclusion mode _id comes first unless it is turned off, and only when the document has one.
  if (keep_id && doc.contains("_id")) out["_id"] = doc["_id"];
  for (auto it = arg.begin(); it != arg.end(); ++it) {
    const Json& v = *it;
    if (it.key() == "_id" && (v.is_boolean() || v.is_number())) continue;
    if (v.is_boolean() || v.is_number()) {
      // Included fields come from project_path and are merged, so sibling dotted paths end up
      // under one parent.
      Json piece = project_path(doc, split_path(it.key()), 0);
      if (!piece.is_discarded()) merge_into(out, std::move(piece));
      continue;
    }
    (void)path_set(out, it.key(), evaluate_expression(v, doc));
  }
  return out;
}

// The error for a stage that would hold more than kMaxPipelineDocuments documents.
Unexpected<std::string> too_many(const char* stage) {
  return fail(std::string(stage) + " stage would hold more than " +
              std::to_string(kMaxPipelineDocuments) +
              " documents; narrow the pipeline with $match or $limit first");
}

// Appends one copy of the document to out for each array element, with the path set to that
// element: {"t":[1,2]} gives {"t":1} and {"t":2}.
void run_unwind(const Json& doc, const Json& arg, std::vector<Json>& out) {
  const Json& path_expr = arg.is_object() ? arg["path"] : arg;
  const std::string path = path_expr.get<std::string>().substr(1);
  bool keep = false;
  if (arg.is_object()) {
    const Json* k = find_member(arg, "preserveNullAndEmptyArrays");
    keep = k != nullptr && k->get<bool>();
  }
  const Json* v = path_lookup(doc, path);
  // A missing, null or empty-array value drops the document unless preserveNullAndEmptyArrays is
  // true.
  if (v == nullptr || v->is_null() || (v->is_array() && v->empty())) {
    if (keep) out.push_back(doc);
    return;
  }
  // A value that is not an array passes through unchanged.
  if (!v->is_array()) {
    out.push_back(doc);
    return;
  }
  const Json elements = *v;
  for (const Json& e : elements) {
    Json copy = doc;
    (void)path_set(copy, path, e);
    out.push_back(std::move(copy));
  }
}

}  // namespace

Expected<Pipeline> Pipeline::compile(const Json& stages) {
  if (!stages.is_array()) return fail("'pipeline' must be an array of stages");
  // More than kMaxPipelineStages stages is refused before any stage is checked.
  if (stages.size() > kMaxPipelineStages) {
    return fail("pipeline too long (" + std::to_string(stages.size()) + " stages, limit " +
                std::to_string(kMaxPipelineStages) + ")");
  }
  Pipeline p;
  for (const Json& stage : stages) {
    // Each stage must be an object with exactly one key, such as {"$limit": 5}.
    if (!stage.is_object() || stage.size() != 1) {
      return fail("each pipeline stage must be an object with one stage name, got " +
                  dump_json(stage));
    }
    const std::string& name = stage.begin().key();
    if (auto ok = check_stage(name, *stage.begin()); !ok) return Unexpected(std::move(ok.error()));
    p.stages_.push_back({name, *stage.begin()});
  }
  return p;
}

std::vector<std::string> Pipeline::stage_names() const {
  std::vector<std::string> names;
  for (const Stage& s : stages_) names.push_back(s.name);
  return names;
}

const Json* Pipeline::leading_match() const {
  // The returned pointer refers into stages_ and is valid only as long as this Pipeline.
  if (stages_.empty() || stages_[0].name != "$match") return nullptr;
  return &stages_[0].arg;
}

Expected<std::vector<Json>> Pipeline::run(std::vector<Json> docs,
                                          const CollectionLoader& load) const {
  for (const Stage& stage : stages_) {
    const Json& arg = stage.arg;
    std::vector<Json> next;
    if (stage.name == "$match") {
      auto filter = Filter::compile(arg);
      if (!filter) return Unexpected(std::move(filter.error()));
      // Matching documents are moved, not copied; docs is replaced by next at the end of the
      // stage.
      for (Json& d : docs) {
        if (filter->matches(d)) next.push_back(std::move(d));
      }
    } else if (stage.name == "$group") {
      next = run_group(docs, arg);
    } else if (stage.name == "$sort") {
      auto s = compile_sort(arg);
      if (!s) return Unexpected(std::move(s.error()));
      sort_documents(docs, *s);
      next = std::move(docs);
    } else if (stage.name == "$skip" || stage.name == "$limit") {
      // compile has proved the value is a non-negative integer, so the signed-to-unsigned cast
      // never sees a negative.
      const std::uint64_t n = arg.is_number_unsigned()
                                  ? arg.get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(arg.get<std::int64_t>());
      // The count is clamped to the number of documents: $skip 7 over 5 documents leaves none, and
      // $limit 7 keeps all 5.
      const std::size_t count = n < docs.size() ? static_cast<std::size_t>(n) : docs.size();
      if (stage.name == "$skip") {
        next.assign(std::make_move_iterator(docs.begin() + static_cast<std::ptrdiff_t>(count)),
                    std::make_move_iterator(docs.end()));
      } else {
        next.assign(std::make_move_iterator(docs.begin()),
                    std::make_move_iterator(docs.begin() + static_cast<std::ptrdiff_t>(count)));
      }
    } else if (stage.name == "$project") {
      for (const Json& d : docs) next.push_back(run_project(d, arg));
    } else if (stage.name == "$unwind") {
      for (const Json& d : docs) {
        run_unwind(d, arg, next);
        // Checked after each input document, so growth stops as soon as the limit is passed.
        if (next.size() > kMaxPipelineDocuments) return too_many("$unwind");
      }
    } else if (stage.name == "$count") {
      Json row = Json::object();
      // The output is always one row, so an empty input yields {name: 0}.
      row[arg.get<std::string>()] = docs.size();
      next.push_back(std::move(row));
    } else if (stage.name == "$lookup") {
      // The whole foreign collection is loaded once per $lookup stage and scanned again for every
      // input document.
      auto foreign = load(arg["from"].get<std::string>());
      if (!foreign) return Unexpected(std::move(foreign.error()));
      const std::vector<std::string> foreign_path =
          split_path(arg["foreignField"].get<std::string>());
      const std::vector<std::string> local_path = split_path(arg["localField"].get<std::string>());
      const std::string as = arg["as"].get<std::string>();
      static const Json kNull;
      // held starts at the input count and grows by one for each joined document across all
      // inputs: 10 documents that each join 3 give 40.
      std::size_t held = docs.size();
      for (Json& d : docs) {
        std::vector<const Json*> locals = path_values(d, local_path);
        // A missing field on either side is compared as a single null value.
        if (locals.empty()) locals.push_back(&kNull);
        Json joined = Json::array();
        for (const Json& f : *foreign) {
          std::vector<const Json*> keys = path_values(f, foreign_path);
          if (keys.empty()) keys.push_back(&kNull);
          bool hit = false;
          for (const Json* l : locals) {
            for (const Json* k : keys) {
              if (values_equal(*l, *k)) hit = true;
              // A match also counts when either side is an array that holds the other value: local
              // 2 matches foreign [1,2], and local [1,2] matches foreign 1.
              if (k->is_array()) {
                for (const Json& e : *k) hit = hit || values_equal(*l, e);
              }
            }
            if (l->is_array()) {
              for (const Json& e : *l) {
                for (const Json* k : keys) hit = hit || values_equal(e, *k);
              }
            }
          }
          if (hit) {
            if (++held > kMaxPipelineDocuments) return too_many("$lookup");
            joined.push_back(f);
          }
        }
        // The document is moved into the output, with the joined array set at the path named by
        // as.
        Json copy = std::move(d);
        (void)path_set(copy, as, std::move(joined));
        next.push_back(std::move(copy));
      }
    }
    docs = std::move(next);
  }
  return docs;
}

}  // namespace tesvo::devdb
