/*
 * Builds Options in two passes: environment variables first, then command-line flags, with each
 * flag overwriting what the environment set. A value flag takes the next argument whatever it
 * looks like. List settings (users and tokens) come either from comma-separated environment text
 * or from repeatable flags. kHelpText is the text main prints for -h or --help.
 */
#include "devdb/options.h"

namespace tesvo::devdb {

const char* const kHelpText =
    "tesvo-devdb: a local development database for tesvo-mcp, backed by SQLite.\n"
    "A development and test stand-in, not a production database.\n"
    "\n"
    "Usage: tesvo-devdb [options]\n"
    "\n"
    "  --wire ADDR        wire protocol address (default 127.0.0.1:4444; 'off' to disable)\n"
    "                     env TESVO_DEVDB_WIRE\n"
    "  --rest ADDR        REST endpoint address (default 127.0.0.1:8080; 'off' to disable)\n"
    "                     env TESVO_DEVDB_REST\n"
    "  --data DIR         keep each database in DIR/<name>.sqlite (default: in memory)\n"
    "                     env TESVO_DEVDB_DATA\n"
    "  --user N:P:ro|rw   a wire user with password P, read-only or read-write; repeatable.\n"
    "                     With no user, wire connections need no authentication.\n"
    "                     env TESVO_DEVDB_USERS (comma-separated)\n"
    "  --token T:ro|rw    a REST bearer token; repeatable. With no token, REST is open.\n"
    "                     env TESVO_DEVDB_TOKENS (comma-separated)\n"
    "  --demo             seed the default database with sample collections, SQL tables\n"
    "                     and a time series (skipped when it already holds collections)\n"
    "                     env TESVO_DEVDB_DEMO=1\n"
    "  -h, --help         show this text\n";

namespace {

// Splits on commas and drops empty pieces: "a,,b," gives ["a","b"], and "" gives an empty list.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= bound lets the piece after the last comma be taken; start then moves past size and the
  // loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

Expected<Options> parse_options(const std::vector<std::string>& args, const EnvLookup& env) {
  Options o;
  if (auto v = env("TESVO_DEVDB_WIRE")) o.wire = *v;
  if (auto v = env("TESVO_DEVDB_REST")) o.rest = *v;
  // An empty TESVO_DEVDB_DATA counts as unset, so storage stays in memory.
  if (auto v = env("TESVO_DEVDB_DATA"); v && !v->empty()) o.data_dir = *v;
  if (auto v = env("TESVO_DEVDB_USERS")) o.users = split_commas(*v);
  if (auto v = env("TESVO_DEVDB_TOKENS")) o.tokens = split_commas(*v);
  // Only "1" or "true" turns the demo on; any other value, such as "yes", turns it off, even if an
  // earlier setting had it on.
  if (auto v = env("TESVO_DEVDB_DEMO")) o.demo = *v == "1" || *v == "true";

  bool users_from_flags = false;
  bool tokens_from_flags = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help does not end parsing, so an unknown argument later on still fails.
    if (a == "-h" || a == "--help") {
      o.help = true;
      continue;
    }
    if (a == "--demo") {
      o.demo = true;
      continue;
    }
    const bool takes_value =
        a == "--wire" || a == "--rest" || a == "--data" || a == "--user" || a == "--token";
    if (!takes_value) return fail("unknown argument: " + a + " (see --help)");
    // The value is the next argument even when it starts with "--": "--wire --demo" sets wire to
    // "--demo".
    if (i + 1 >= args.size()) return fail(a + " needs a value");
    const std::string& v = args[++i];
    // When a single-value flag is repeated, the last one wins.
    if (a == "--wire") o.wire = v;
    if (a == "--rest") o.rest = v;
    if (a == "--data") o.data_dir = v;
    // Example: TESVO_DEVDB_USERS="a:x:ro,b:y:rw" followed by --user c:z:rw leaves only c:z:rw;
    // each further --user then adds to that list.
    if (a == "--user") {
      // Flags replace what the environment said rather than adding to it.
      if (!users_from_flags) o.users.clear();
      users_from_flags = true;
      o.users.push_back(v);
    }
    if (a == "--token") {
      if (!tokens_from_flags) o.tokens.clear();
      tokens_from_flags = true;
      o.tokens.push_back(v);
    }
  }
  return o;
}

}  // namespace tesvo::devdb
