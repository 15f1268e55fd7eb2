/*
 * Implements the query language declared in the header: a total ordering of JSON values,
 * dotted-path reading and writing, filter compilation and matching, update operators, sorting and
 * "$path" expressions. Filter::compile runs the Compiler once to turn a JSON filter into a tree of
 * Filter::Node and Op values, holding already-built RE2 programs. matches then walks that tree
 * against each document with node_matches and op_matches. Matching, sorting and updates all reach
 * into documents through split_path, path_values and path_lookup, and every comparison goes
 * through compare_values, so equality, ranges and sort order share one ordering.
 */
#include "devdb/query.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/text.h"

namespace tesvo::devdb {
namespace {

// Ranks the kinds of value for the cross-type order; discarded ranks with null, and every binary
// value ties with every other binary value, because compare_values has no case for rank 6.
int type_rank(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return 1;
    case Json::value_t::string:
      return 2;
    case Json::value_t::object:
      return 3;
    case Json::value_t::array:
      return 4;
    case Json::value_t::boolean:
      return 5;
    case Json::value_t::binary:
      return 6;
  }
  // Reached only if the switch meets a type it does not list; such a value is ranked with binary.
  return 6;
}

// Built only on operator<, so it works for any type with that operator, including strings and
// std::size_t.
template <typename T>
int three_way(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// Integers compare exactly (a double cannot hold every 64-bit value); anything else as doubles.
int compare_numbers(const Json& a, const Json& b) {
  // Integer branch. Reading a negative signed value as uint64 would wrap it, so the sign is
  // settled first; for example 2^63 held unsigned against -1 returns 1 from the sign test alone.
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_neg = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
    const bool b_neg = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return a_neg ? -1 : 1;
    if (a_neg) return three_way(a.get<std::int64_t>(), b.get<std::int64_t>());
    return three_way(a.get<std::uint64_t>(), b.get<std::uint64_t>());
  }
  // Reached when at least one side is a float. An integer beyond 2^53 may round when it becomes a
  // double, so 2^53 + 1 and the float 2^53 compare equal here.
  const double x = a.get<double>();
  const double y = b.get<double>();
  // NaN is ranked below every other number and equal to any other NaN, which keeps the order
  // total: NaN against 5.0 gives three_way(0, 1) = -1.
  if (std::isnan(x) || std::isnan(y))
    return three_way(std::isnan(x) ? 0 : 1, std::isnan(y) ? 0 : 1);
  return three_way(x, y);
}

// Accepts only unsigned decimal segments that parse_u64 accepts, with a leading '+' refused
// outright; values above half the range of size_t are refused, which keeps later index arithmetic
// such as cur->size() + 1024 small.
bool is_index(std::string_view seg, std::size_t& index) {
  std::uint64_t n = 0;
  if (seg.empty() || seg[0] == '+' || !parse_u64(seg, n)) return false;
  if (n > std::numeric_limits<std::size_t>::max() / 2) return false;
  index = static_cast<std::size_t>(n);
  return true;
}

// Depth-first walk that appends the address of every value the path reaches, starting at segment
// i. Object members are followed by name; for an array a numeric segment indexes it, and the walk
// also fans out into each object element at the same segment.
void collect(const Json& v, const std::vector<std::string>& path, std::size_t i,
             std::vector<const Json*>& out) {
  if (i == path.size()) {
    out.push_back(&v);
    return;
  }
  if (v.is_object()) {
    auto it = v.find(path[i]);
    if (it != v.end()) collect(*it, path, i + 1, out);
    return;
  }
  if (!v.is_array()) return;
  std::size_t index = 0;
  // Both routes are taken for a numeric segment: "0" over [{"0": 1}, 5] reaches element 0 by
  // position and the member "0" inside the first element, so the output can hold two pointers.
  if (is_index(path[i], index) && index < v.size()) collect(v[index], path, i + 1, out);
  // Only object elements are fanned into; an array nested in an array, or a scalar element, is
  // passed over.
  for (const Json& element : v) {
    if (element.is_object()) collect(element, path, i, out);
  }
}

}  // namespace

// Values of different rank order by rank alone, so any number sorts before any string. Values of
// equal rank are compared by content and recurse into containers.
int compare_values(const Json& a, const Json& b) {
  const int ra = type_rank(a);
  const int rb = type_rank(b);
  if (ra != rb) return three_way(ra, rb);
  switch (ra) {
    case 1:
      return compare_numbers(a, b);
    case 2:
      return three_way(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    // Members are compared pairwise in iteration order, key before value, so {"a": 2} sorts after
    // {"a": 1, "b": 0}; when one object runs out first, the shorter one sorts lower.
    case 3: {
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (int c = three_way(ia.key(), ib.key())) return c;
        if (int c = compare_values(*ia, *ib)) return c;
      }
      // Encodes which side still has members: both exhausted gives three_way(0, 0) = 0, only b
      // left gives -1.
      return three_way(ia == a.end() ? 0 : 1, ib == b.end() ? 0 : 1);
    }
    // Arrays compare lexicographically: [1, 2] < [1, 3] at the second element, and [1] < [1, 0] on
    // length once the shared prefix ties.
    case 4: {
      const std::size_t n = std::min(a.size(), b.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare_values(a[i], b[i])) return c;
      }
      return three_way(a.size(), b.size());
    }
    case 5:
      return three_way(a.get<bool>(), b.get<bool>());
    default:
      return 0;
  }
}

bool values_equal(const Json& a, const Json& b) { return compare_values(a, b) == 0; }

// Always returns at least one segment and keeps empty ones: "a..b" yields "a", "", "b" and ""
// yields one empty segment; path_set turns empty segments into an error.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Returned pointers point into doc and remain usable only as long as doc is unchanged.
std::vector<const Json*> path_values(const Json& doc, const std::vector<std::string>& path) {
  std::vector<const Json*> out;
  collect(doc, path, 0, out);
  return out;
}

// Fails with nullptr on the first segment that cannot be followed; an array takes only in-range
// numeric segments, and a scalar met before the last segment ends the lookup.
const Json* path_lookup(const Json& doc, std::string_view path) {
  const Json* cur = &doc;
  for (const std::string& seg : split_path(path)) {
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
      continue;
    }
    std::size_t index = 0;
    if (cur->is_array() && is_index(seg, index) && index < cur->size()) {
      cur = &(*cur)[index];
      continue;
    }
    return nullptr;
  }
  return cur;
}

// Walks the segments, creating missing object members as empty objects and growing arrays as
// needed, then assigns value at the last segment; doc may be partly changed when a later segment
// fails.
Expected<void> path_set(Json& doc, std::string_view path, Json value) {
  const std::vector<std::string> segs = split_path(path);
  Json* cur = &doc;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    // Checked before anything is created, so an empty segment at position i changes nothing from
    // that position on.
    if (seg.empty()) return fail("empty field name in path '" + std::string(path) + "'");
    const bool last = i + 1 == segs.size();
    if (cur->is_object()) {
      if (last) {
        (*cur)[seg] = std::move(value);
        return {};
      }
      auto it = cur->find(seg);
      // A missing intermediate member becomes an empty object; an existing one is followed as it
      // is, and the next loop pass fails if it is neither an object nor an array.
      if (it == cur->end()) it = cur->emplace(seg, Json::object()).first;
      cur = &*it;
      continue;
    }
    std::size_t index = 0;
    if (cur->is_array() && is_index(seg, index)) {
      // Growth is capped at 1024 padding slots past the current end: on an empty array index 1024
      // is accepted and index 1025 is refused.
      if (index > cur->size() + 1024) {
        return fail("array index " + seg + " in path '" + std::string(path) + "' is too far out");
      }
      while (cur->size() <= index) cur->push_back(nullptr);
      if (last) {
        (*cur)[index] = std::move(value);
        return {};
      }
      Json& next = (*cur)[index];
      // A null slot, such as one just created by padding, is turned into an object so the next
      // segment can name a member of it.
      if (next.is_null()) next = Json::object();
      cur = &next;
      continue;
    }
    // segs[i - 1] is the segment that led to the current value; at i == 0 the value is doc itself
    // and the quoted name is empty.
    return fail("cannot set '" + std::string(path) + "': '" +
                (i == 0 ? std::string("") : segs[i - 1]) + "' holds a value that is not an object");
  }
  return {};
}

// Looks up the parent of the last segment with path_lookup, then erases the member or nulls the
// element there; a path whose parent is missing, or a leaf naming nothing, does nothing.
void path_unset(Json& doc, std::string_view path) {
  const std::size_t dot = path.rfind('.');
  Json* parent = &doc;
  std::string_view leaf = path;
  if (dot != std::string_view::npos) {
    // path_lookup only reads; the const_cast gives back the mutability we started with.
    parent = const_cast<Json*>(path_lookup(doc, path.substr(0, dot)));
    leaf = path.substr(dot + 1);
  }
  // parent is null when the parent path was not found.
  if (parent == nullptr) return;
  if (parent->is_object()) {
    parent->erase(std::string(leaf));
    return;
  }
  std::size_t index = 0;
  // An out-of-range or non-numeric leaf on an array is ignored, like a missing member.
  if (parent->is_array() && is_index(leaf, index) && index < parent->size()) {
    (*parent)[index] = nullptr;  // unsetting an element keeps the positions of the others
  }
}

// ---- filters ----

struct Op {
  // Each kind reads only some of the fields below: value for the six comparisons and kSize, values
  // for kIn, kNin and kAll, flag for kExists, re for kRegex, sub for kNot and elem for kElemMatch.
  enum Kind {
    kEq,
    kNe,
    kGt,
    kGte,
    kLt,
    kLte,
    kIn,
    kNin,
    kExists,
    kRegex,
    kNot,
    kSize,
    kAll,
    kElemMatch
  };
  Kind kind = kEq;
  // The operand of a comparison or, for kSize, a non-negative integer the Compiler has already
  // checked.
  Json value;
  // Operands of $in, $nin or $all, at most kMaxInValues of them.
  std::vector<Json> values;
  // For kExists: true when the path must reach some value, false when it must reach none.
  bool flag = false;
  // Held by shared_ptr so copies of an Op share one compiled program instead of compiling again.
  std::shared_ptr<RE2> re;
  // For kNot: the operators whose conjunction is negated.
  std::vector<Op> sub;
  // For kElemMatch: a complete filter tree applied to each object element as a document of its
  // own.
  std::shared_ptr<const Filter::Node> elem;
};

// kAnd, kOr and kNor combine children; kField holds a split path and operators that must all hold
// on the values that path reaches.
struct Filter::Node {
  enum Kind { kAnd, kOr, kNor, kField };
  Kind kind = kAnd;
  std::vector<Node> children;
  std::vector<std::string> path;
  std::vector<Op> ops;
};

namespace {

using Node = Filter::Node;

// Turns filter JSON into a Node tree, checking every operator and limit as it goes; depth counts
// nesting of logical operators, $not and $elemMatch, and any nesting beyond kMaxFilterDepth fails.
class Compiler {
 public:
  Expected<Node> filter(const Json& f, int depth) {
    if (depth > kMaxFilterDepth) {
      return fail("filter nesting too deep (limit " + std::to_string(kMaxFilterDepth) + ")");
    }
    if (!f.is_object()) return fail("filter must be an object, got " + dump_json(f));
    // A filter object is an implicit $and of its members, so {} compiles to an $and with no
    // children, which matches every document.
    Node node;
    node.kind = Node::kAnd;
    for (auto it = f.begin(); it != f.end(); ++it) {
      const std::string& key = it.key();
      if (!key.empty() && key[0] == '$') {
        auto child = logical(key, *it, depth);
        if (!child) return Unexpected(std::move(child.error()));
        node.children.push_back(std::move(*child));
        continue;
      }
      auto child = field(key, *it, depth);
      if (!child) return Unexpected(std::move(child.error()));
      node.children.push_back(std::move(*child));
    }
    return node;
  }

 private:
  // Each array element is compiled as a full filter one level deeper, so {"$or": [{"a": 1}, {"b":
  // 2}]} gives an kOr node with two kAnd children.
  Expected<Node> logical(const std::string& key, const Json& value, int depth) {
    Node node;
    if (key == "$and") {
      node.kind = Node::kAnd;
    } else if (key == "$or") {
      node.kind = Node::kOr;
    } else if (key == "$nor") {
      node.kind = Node::kNor;
    } else {
      return fail("unsupported query operator: " + key);
    }
    // An empty array is refused, since an empty $or would match nothing and an empty $and
    // everything.
    if (!value.is_array() || value.empty())
      return fail(key + " needs a non-empty array of filters");
    for (const Json& sub : value) {
      auto child = filter(sub, depth + 1);
      if (!child) return Unexpected(std::move(child.error()));
      node.children.push_back(std::move(*child));
    }
    return node;
  }

  // Only the first key is examined: {"$gt": 1, "x": 2} counts as operators and is then refused by
  // operators(), while {"x": 2, "$gt": 1} is a literal value to compare for equality.
  static bool is_operator_object(const Json& v) {
    if (!v.is_object() || v.empty()) return false;
    return !v.begin().key().empty() && v.begin().key()[0] == '$';
  }

  Expected<Node> field(const std::string& key, const Json& value, int depth) {
    if (key.empty()) return fail("empty field name in filter");
    Node node;
    node.kind = Node::kField;
    node.path = split_path(key);
    // Anything other than an operator object, including an empty object, is matched by equality
    // against the whole value.
    if (!is_operator_object(value)) {
      Op op;
      op.kind = Op::kEq;
      op.value = value;
      node.ops.push_back(std::move(op));
      return node;
    }
    auto ops = operators(key, value, depth);
    if (!ops) return Unexpected(std::move(ops.error()));
    node.ops = std::move(*ops);
    return node;
  }

  // Compiles each member of an operator object into one Op; every Op must match for the field to
  // match, so {"$gt": 1, "$lt": 5} is a range.
  Expected<std::vector<Op>> operators(const std::string& field_name, const Json& object,
                                      int depth) {
    std::vector<Op> ops;
    const Json* options = nullptr;
    // $options is found in a first pass, so it applies to $regex whichever member comes first in
    // the object.
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it.key() == "$options") options = &*it;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string& name = it.key();
      const Json& v = *it;
      Op op;
      // Every member must be an operator; a plain field name here is refused rather than silently
      // taken as a literal.
      if (name.empty() || name[0] != '$') {
        return fail("cannot mix operators and field names in the condition on '" + field_name +
                    "'");
      }
      // $options yields no Op of its own; it is read by the $regex branch and only checked here
      // for a $regex partner.
      if (name == "$options") {
        if (object.find("$regex") == object.end()) return fail("$options without $regex");
        continue;
      }
      if (name == "$eq" || name == "$ne" || name == "$gt" || name == "$gte" || name == "$lt" ||
          name == "$lte") {
        op.kind = name == "$eq"    ? Op::kEq
                  : name == "$ne"  ? Op::kNe
                  : name == "$gt"  ? Op::kGt
                  : name == "$gte" ? Op::kGte
                  : name == "$lt"  ? Op::kLt
                                   : Op::kLte;
        op.value = v;
      } else if (name == "$in" || name == "$nin" || name == "$all") {
        op.kind = name == "$in" ? Op::kIn : name == "$nin" ? Op::kNin : Op::kAll;
        if (!v.is_array()) return fail(name + " needs an array");
        if (v.size() > kMaxInValues) {
          return fail(name + " list too long (" + std::to_string(v.size()) + " values, limit " +
                      std::to_string(kMaxInValues) + ")");
        }
        op.values.assign(v.begin(), v.end());
      } else if (name == "$exists") {
        op.kind = Op::kExists;
        // Numbers are accepted as well as booleans: {"$exists": 0} asks for absence and any
        // non-zero number for presence.
        if (v.is_boolean()) {
          op.flag = v.get<bool>();
        } else if (v.is_number()) {
          op.flag = v.get<double>() != 0;
        } else {
          return fail("$exists needs true or false");
        }
      } else if (name == "$regex") {
        op.kind = Op::kRegex;
        if (!v.is_string()) return fail("$regex needs a string pattern");
        std::string flags;
        if (options != nullptr) {
          if (!options->is_string()) return fail("$options needs a string");
          flags = options->get<std::string>();
        }
        auto re = compile_regex(v.get<std::string>(), flags);
        if (!re) return Unexpected(std::move(re.error()));
        op.re = std::move(*re);
      } else if (name == "$not") {
        op.kind = Op::kNot;
        // $not adds one level of nesting, checked here before the nested operators are compiled.
        if (depth + 1 > kMaxFilterDepth) {
          return fail("filter nesting too deep (limit " + std::to_string(kMaxFilterDepth) + ")");
        }
        if (!is_operator_object(v)) return fail("$not needs an object of operators");
        auto sub = operators(field_name, v, depth + 1);
        if (!sub) return Unexpected(std::move(sub.error()));
        op.sub = std::move(*sub);
      } else if (name == "$size") {
        op.kind = Op::kSize;
        // Only integer JSON numbers pass, so 2.0 is refused as well as -1; a value that passes can
        // later be read as uint64 without a sign check.
        if (!v.is_number_integer() ||
            (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
          return fail("$size needs a non-negative integer");
        }
        op.value = v;
      } else if (name == "$elemMatch") {
        op.kind = Op::kElemMatch;
        if (!v.is_object()) return fail("$elemMatch needs an object");
        // The condition is compiled as a whole filter, so its keys are field names of the array
        // elements, not operators on the elements themselves.
        auto sub = filter(v, depth + 1);
        if (!sub) return Unexpected(std::move(sub.error()));
        op.elem = std::make_shared<const Node>(std::move(*sub));
      } else {
        return fail("unsupported query operator: " + name);
      }
      ops.push_back(std::move(op));
    }
    return ops;
  }

  // Builds an RE2 with the accepted flags and refuses patterns or compiled programs above the size
  // limits; an empty flag string leaves RE2's defaults.
  static Expected<std::shared_ptr<RE2>> compile_regex(const std::string& pattern,
                                                      const std::string& flags) {
    if (pattern.size() > kMaxRegexBytes) {
      return fail("$regex pattern too long (" + std::to_string(pattern.size()) + " bytes, limit " +
                  std::to_string(kMaxRegexBytes) + ")");
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    // Caps RE2's memory budget at 8 MiB (8 << 20 = 8388608 bytes).
    opts.set_max_mem(8 << 20);
    std::string prefix;
    for (char c : flags) {
      switch (c) {
        case 'i':
          opts.set_case_sensitive(false);
          break;
        case 's':
          opts.set_dot_nl(true);
          break;
        // Multi-line mode is requested by an inline (?m) prefix added to the pattern rather than
        // by an option.
        case 'm':
          prefix = "(?m)";
          break;
        default:
          return fail("unsupported $options flag: " + std::string(1, c));
      }
    }
    // The pattern is compiled once here and shared by every match of the filter.
    auto re = std::make_shared<RE2>(prefix + pattern, opts);
    if (!re->ok()) return fail("invalid $regex: " + re->error());
    // A pattern can be short and still compile to a large program, so the compiled size is checked
    // as well as the byte length.
    if (re->ProgramSize() > kMaxRegexProgram) {
      return fail("$regex too complex (program size " + std::to_string(re->ProgramSize()) +
                  ", limit " + std::to_string(kMaxRegexProgram) + ")");
    }
    return re;
  }
};

// Declared ahead because $elemMatch in op_matches calls back into the node matcher.
bool node_matches(const Node& node, const Json& doc);

// A comparison applies to a value, or to any element of an array value.
template <typename Pred>
bool any_value(const std::vector<const Json*>& values, Pred pred) {
  // Fan-out goes one level only: the value is tested whole first, then each element if it is an
  // array, so {"$eq": [1, 2]} matches the array [1, 2] itself while 1 inside [[1]] is not reached.
  for (const Json* v : values) {
    if (pred(*v)) return true;
    if (v->is_array()) {
      for (const Json& e : *v) {
        if (pred(e)) return true;
      }
    }
  }
  return false;
}

// Also true when the field holds null explicitly, through values_equal on the reached value.
bool equals_any(const std::vector<const Json*>& values, const Json& target) {
  if (target.is_null() && values.empty()) return true;  // a missing field equals null
  return any_value(values, [&](const Json& v) { return values_equal(v, target); });
}

// Tests one compiled operator against every value a field path reached; an empty list means the
// field is absent.
bool op_matches(const Op& op, const std::vector<const Json*>& values) {
  switch (op.kind) {
    case Op::kEq:
      return equals_any(values, op.value);
    case Op::kNe:
      return !equals_any(values, op.value);
    case Op::kGt:
    case Op::kGte:
    case Op::kLt:
    case Op::kLte:
      return any_value(values, [&](const Json& v) {
        if (type_rank(v) != type_rank(op.value)) return false;  // no cross-type ranges
        const int c = compare_values(v, op.value);
        switch (op.kind) {
          case Op::kGt:
            return c > 0;
          case Op::kGte:
            return c >= 0;
          case Op::kLt:
            return c < 0;
          default:
            return c <= 0;
        }
      });
    // An empty $in list never matches, since any_of over nothing is false.
    case Op::kIn:
      return std::any_of(op.values.begin(), op.values.end(),
                         [&](const Json& t) { return equals_any(values, t); });
    // An empty $nin list matches every document, and a missing field passes unless null is in the
    // list.
    case Op::kNin:
      return std::none_of(op.values.begin(), op.values.end(),
                          [&](const Json& t) { return equals_any(values, t); });
    // Every listed value must be found among the field's values or array elements; an empty list
    // is refused so that it cannot match everything.
    case Op::kAll:
      return !op.values.empty() &&
             std::all_of(op.values.begin(), op.values.end(),
                         [&](const Json& t) { return equals_any(values, t); });
    // Presence means the path reached at least one value, an explicit null included: {"a": null}
    // satisfies {"a": {"$exists": true}}.
    case Op::kExists:
      return values.empty() != op.flag;
    case Op::kRegex:
      return any_value(values, [&](const Json& v) {
        return v.is_string() && RE2::PartialMatch(v.get_ref<const std::string&>(), *op.re);
      });
    // Negates the conjunction of the nested operators, so a missing field satisfies {"$not":
    // {"$gt": 5}} because $gt fails on it.
    case Op::kNot:
      return !std::all_of(op.sub.begin(), op.sub.end(),
                          [&](const Op& s) { return op_matches(s, values); });
    // Counts only arrays the path reaches directly; arrays nested inside them are not searched.
    case Op::kSize:
      return std::any_of(values.begin(), values.end(), [&](const Json* v) {
        return v->is_array() && v->size() == op.value.get<std::uint64_t>();
      });
    // Matches when at least one object element of some reached array satisfies the nested filter;
    // scalar elements are skipped.
    case Op::kElemMatch:
      return std::any_of(values.begin(), values.end(), [&](const Json* v) {
        if (!v->is_array()) return false;
        // Elements are matched as documents of their own: {"$elemMatch": {"qty": {"$gt": 2}}}.
        return std::any_of(v->begin(), v->end(), [&](const Json& e) {
          return e.is_object() && node_matches(*op.elem, e);
        });
      });
  }
  return false;
}

// Evaluates the compiled tree recursively; logical nodes stop at the first child that decides the
// result.
bool node_matches(const Node& node, const Json& doc) {
  switch (node.kind) {
    case Node::kAnd:
      for (const Node& c : node.children) {
        if (!node_matches(c, doc)) return false;
      }
      return true;
    case Node::kOr:
      for (const Node& c : node.children) {
        if (node_matches(c, doc)) return true;
      }
      return false;
    // True only when no child matches; $nor is refused at compile time when empty, so it always
    // has children here.
    case Node::kNor:
      for (const Node& c : node.children) {
        if (node_matches(c, doc)) return false;
      }
      return true;
    // Paths are resolved once per field node and the same values are handed to each operator.
    case Node::kField: {
      const std::vector<const Json*> values = path_values(doc, node.path);
      for (const Op& op : node.ops) {
        if (!op_matches(op, values)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Compiles the filter first, so the later checks of filter.size() and begin() run only on a valid
// object.
Expected<Filter> Filter::compile(const Json& filter) {
  Compiler compiler;
  auto root = compiler.filter(filter, 0);
  if (!root) return Unexpected(std::move(root.error()));
  Filter f;
  // The primary-key shortcut applies only to a filter of exactly one member named "_id" whose
  // value is a scalar other than null; {"_id": {"$eq": 5}} or {"_id": 5, "x": 1} still match by
  // scanning.
  if (filter.size() == 1 && filter.begin().key() == "_id" && !filter.begin()->is_object() &&
      !filter.begin()->is_array() && !filter.begin()->is_null()) {
    f.id_ = std::make_shared<const Json>(*filter.begin());
  }
  f.root_ = std::make_shared<const Node>(std::move(*root));
  return f;
}

// A Filter with no compiled root, such as a default-constructed one, matches every document.
bool Filter::matches(const Json& doc) const {
  return root_ == nullptr || node_matches(*root_, doc);
}

const Json* Filter::id_equality() const { return id_.get(); }

// ---- updates ----

namespace {

// Catches "_id" and any path below it such as "_id.x", but not fields that merely begin with those
// letters, such as "_idx".
bool touches_id(const std::string& path) { return path == "_id" || path.rfind("_id.", 0) == 0; }

}  // namespace

// Validates the operators, field names and operand types of an update without looking at a
// document, so a malformed update fails before anything is changed.
Expected<void> check_update(const Json& update) {
  if (!update.is_object() || update.empty()) {
    return fail("update must be a non-empty object of operators such as $set");
  }
  for (auto it = update.begin(); it != update.end(); ++it) {
    const std::string& name = it.key();
    if (name.empty() || name[0] != '$') {
      return fail("update must use operators ($set, $unset, $inc, $push); got field '" + name +
                  "'");
    }
    if (name != "$set" && name != "$unset" && name != "$inc" && name != "$push") {
      return fail("unsupported update operator: " + name);
    }
    if (!it->is_object()) return fail(name + " needs an object of fields");
    // A field name may be a dotted path; every name is checked, not only the first.
    for (auto f = it->begin(); f != it->end(); ++f) {
      if (f.key().empty()) return fail(name + " names an empty field");
      if (touches_id(f.key())) return fail("cannot modify _id");
      if (name == "$inc" && !f->is_number())
        return fail("$inc needs a number for '" + f.key() + "'");
      // $push accepts a plain value or {"$each": [...]}; an object without $each is pushed as a
      // value.
      if (name == "$push" && f->is_object() && f->contains("$each") && !(*f)["$each"].is_array()) {
        return fail("$each needs an array");
      }
    }
  }
  return {};
}

// Applies each operator to each of its fields in the update's iteration order; the result reports
// whether doc differs from a full copy taken first, so setting a field to its current value gives
// false.
Expected<bool> apply_update(Json& doc, const Json& update) {
  if (auto ok = check_update(update); !ok) return Unexpected(std::move(ok.error()));
  const Json before = doc;
  for (auto it = update.begin(); it != update.end(); ++it) {
    const std::string& name = it.key();
    for (auto f = it->begin(); f != it->end(); ++f) {
      const std::string& path = f.key();
      if (name == "$set") {
        if (auto ok = path_set(doc, path, *f); !ok) return Unexpected(std::move(ok.error()));
      } else if (name == "$unset") {
        path_unset(doc, path);
      } else if (name == "$inc") {
        const Json* cur = path_lookup(doc, path);
        Json next = *f;
        // A missing or null field takes the increment as its new value: $inc {"n": 3} on a
        // document without n stores 3.
        if (cur != nullptr && !cur->is_null()) {
          if (!cur->is_number()) return fail("$inc on '" + path + "', which is not a number");
          next = add_numbers(*cur, *f);
        }
        if (auto ok = path_set(doc, path, std::move(next)); !ok) {
          return Unexpected(std::move(ok.error()));
        }
      } else {  // $push
        const Json* cur = path_lookup(doc, path);
        Json arr = Json::array();
        // A missing or null field starts as an empty array; an existing array is copied, extended
        // and written back with path_set.
        if (cur != nullptr && !cur->is_null()) {
          if (!cur->is_array()) return fail("$push on '" + path + "', which is not an array");
          arr = *cur;
        }
        // With $each the elements are appended in order, so {"$each": [1, 2]} appends two values,
        // not one array.
        if (f->is_object() && f->contains("$each")) {
          for (const Json& e : (*f)["$each"]) arr.push_back(e);
        } else {
          arr.push_back(*f);
        }
        if (auto ok = path_set(doc, path, std::move(arr)); !ok) {
          return Unexpected(std::move(ok.error()));
        }
      }
    }
  }
  return doc != before;
}

// Returns an int64 sum when both operands convert to int64 and the sum does not overflow; any
// other case adds the two values as doubles.
Json add_numbers(const Json& a, const Json& b) {
  // Integers stay integers while the sum fits; otherwise the sum is a double.
  auto as_int = [](const Json& v, std::int64_t& out) {
    // Unsigned values above INT64_MAX cannot become int64, so they send the sum down the double
    // path.
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return true;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<std::int64_t>();
    return true;
  };
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t r = 0;
  // Example: 2 + 3 yields the integer 5, while INT64_MAX + 1 overflows and gives the double
  // 9223372036854775808.0.
  if (as_int(a, x) && as_int(b, y) && !__builtin_add_overflow(x, y, &r)) return r;
  return a.get<double>() + b.get<double>();
}

// ---- sorting ----

namespace {

// Accepts 1 or -1 in any numeric form (1.0 counts) or the words asc, ascending, desc and
// descending in any case; anything else fails with the field named.
Expected<int> sort_direction(const std::string& field, const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (d == 1) return 1;
    if (d == -1) return -1;
  } else if (v.is_string()) {
    const std::string s = ascii_lower(v.get<std::string>());
    if (s == "asc" || s == "ascending") return 1;
    if (s == "desc" || s == "descending") return -1;
  }
  return fail("sort direction for '" + field + "' must be 1 or -1, got " + dump_json(v));
}

}  // namespace

// A null sort means no keys, and sort_documents leaves the order as it is.
Expected<SortSpec> compile_sort(const Json& sort) {
  SortSpec keys;
  auto add = [&](const std::string& field, const Json& dir) -> Expected<void> {
    if (field.empty()) return fail("sort names an empty field");
    auto d = sort_direction(field, dir);
    if (!d) return Unexpected(std::move(d.error()));
    keys.push_back({field, *d});
    return {};
  };
  if (sort.is_null()) return keys;
  if (sort.is_object()) {
    for (auto it = sort.begin(); it != sort.end(); ++it) {
      if (auto ok = add(it.key(), *it); !ok) return Unexpected(std::move(ok.error()));
    }
    return keys;
  }
  if (sort.is_array()) {
    for (const Json& k : sort) {
      // One-member objects and two-element arrays each add a single key, so several keys keep
      // their array order whatever the field names.
      if (k.is_object() && k.size() == 1) {
        if (auto ok = add(k.begin().key(), *k.begin()); !ok)
          return Unexpected(std::move(ok.error()));
      } else if (k.is_array() && k.size() == 2 && k[0].is_string()) {
        if (auto ok = add(k[0].get<std::string>(), k[1]); !ok)
          return Unexpected(std::move(ok.error()));
      } else {
        return fail("sort keys must be {\"field\": 1|-1} or [\"field\", 1|-1], got " +
                    dump_json(k));
      }
    }
    return keys;
  }
  return fail("'sort' must be an object such as {\"field\": 1}, got " + dump_json(sort));
}

// Compares key by key, each document's value taken with path_lookup, moving to the next key only
// on a tie; documents equal on all keys keep their order.
void sort_documents(std::vector<Json>& docs, const SortSpec& keys) {
  if (keys.empty()) return;
  // Stands in for a missing field so that missing values sort together with null, below all other
  // values.
  static const Json kNull;
  std::stable_sort(docs.begin(), docs.end(), [&](const Json& a, const Json& b) {
    for (const SortKey& k : keys) {
      const Json* va = path_lookup(a, k.path);
      const Json* vb = path_lookup(b, k.path);
      const int c = compare_values(va ? *va : kNull, vb ? *vb : kNull);
      // Descending order swaps the test rather than negating c, so ties still return false as
      // stable_sort needs.
      if (c != 0) return k.direction > 0 ? c < 0 : c > 0;
    }
    return false;
  });
}

// ---- expressions ----

Expected<void> check_expression(const Json& expr) {
  // Any member name starting with '$' is refused, so objects in expressions can only be templates
  // of field paths and literals.
  if (expr.is_object()) {
    for (auto it = expr.begin(); it != expr.end(); ++it) {
      if (!it.key().empty() && it.key()[0] == '$') {
        return fail("unsupported expression operator: " + it.key());
      }
      if (auto ok = check_expression(*it); !ok) return ok;
    }
  } else if (expr.is_array()) {
    for (const Json& e : expr) {
      if (auto ok = check_expression(e); !ok) return ok;
    }
  } else if (expr.is_string()) {
    const std::string& s = expr.get_ref<const std::string&>();
    // A lone "$" would name an empty path.
    if (s == "$") return fail("empty field path in expression");
  }
  return {};
}

Json evaluate_expression(const Json& expr, const Json& doc) {
  if (expr.is_string()) {
    const std::string& s = expr.get_ref<const std::string&>();
    // "$a.b" is looked up as path "a.b" without fanning out over arrays; a string not starting
    // with '$' is a literal.
    if (!s.empty() && s[0] == '$') {
      const Json* v = path_lookup(doc, std::string_view(s).substr(1));
      // A path that reaches nothing evaluates to null.
      return v ? *v : Json();
    }
    return expr;
  }
  if (expr.is_object()) {
    Json out = Json::object();
    for (auto it = expr.begin(); it != expr.end(); ++it)
      out[it.key()] = evaluate_expression(*it, doc);
    return out;
  }
  if (expr.is_array()) {
    Json out = Json::array();
    for (const Json& e : expr) out.push_back(evaluate_expression(e, doc));
    return out;
  }
  return expr;
}

}  // namespace tesvo::devdb
