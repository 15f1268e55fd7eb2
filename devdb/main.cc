// tesvo-devdb: the development database. Serves the wire protocol and the REST endpoint over
// one engine until the process is stopped; every acknowledged write is already committed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devdb/auth.h"
#include "devdb/demo.h"
#include "devdb/engine.h"
#include "devdb/options.h"
#include "devdb/rest.h"
#include "devdb/wire_server.h"
#include "http/server.h"

using namespace tesvo;
using namespace tesvo::devdb;

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed client socket fail with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The environment is read through a callback, so parse_options can be given any lookup; here it
  // is the real process environment.
  auto options = parse_options(args, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);  // read once, before any thread starts
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  if (!options) {
    std::fprintf(stderr, "tesvo-devdb: %s\n", options.error().c_str());
    // Exit code 2 marks a bad command line or configuration and 1 a failure while starting; 0
    // follows --help or a normal stop.
    return 2;
  }
  if (options->help) {
    std::fputs(kHelpText, stdout);
    return 0;
  }

  Credentials credentials;
  // Users are loaded before tokens, and the first malformed entry stops start-up with its message.
  for (const std::string& u : options->users) {
    if (auto ok = credentials.add_user_entry(u); !ok) {
      std::fprintf(stderr, "tesvo-devdb: %s\n", ok.error().c_str());
      return 2;
    }
  }
  for (const std::string& t : options->tokens) {
    if (auto ok = credentials.add_token_entry(t); !ok) {
      std::fprintf(stderr, "tesvo-devdb: %s\n", ok.error().c_str());
      return 2;
    }
  }

  // The engine is opened before either server starts, so existing database files are loaded before
  // any request arrives.
  auto engine = Engine::open(options->data_dir);
  if (!engine) {
    std::fprintf(stderr, "tesvo-devdb: %s\n", engine.error().c_str());
    return 1;
  }
  if (options->demo) {
    auto seeded = seed_demo(**engine);
    if (!seeded) {
      std::fprintf(stderr, "tesvo-devdb: demo seed failed: %s\n", seeded.error().c_str());
      return 1;
    }
    // seed_demo yields true when it seeded the data and false when the default database already
    // held collections.
    std::fprintf(stderr, "tesvo-devdb: %s\n",
                 *seeded ? "demo data seeded into database 'default'"
                         : "database 'default' already holds collections; demo seed skipped");
  }

  std::unique_ptr<WireServer> wire;
  if (options->wire != "off") {
    auto w = WireServer::start(options->wire, **engine, credentials);
    if (!w) {
      std::fprintf(stderr, "tesvo-devdb: cannot serve the wire protocol on %s: %s\n",
                   options->wire.c_str(), w.error().c_str());
      return 1;
    }
    wire = std::move(*w);
  }
  std::unique_ptr<http::HttpServer> rest;
  if (options->rest != "off") {
    // The handler captures raw pointers; the engine and credentials stay alive in main until the
    // servers' run calls return.
    Engine* e = engine->get();
    const Credentials* c = &credentials;
    auto r = http::HttpServer::start(options->rest, 4, [e, c](const http::Request& request) {
      return handle_rest(request, *e, *c);
    });
    if (!r) {
      std::fprintf(stderr, "tesvo-devdb: cannot serve REST on %s: %s\n", options->rest.c_str(),
                   r.error().c_str());
      return 1;
    }
    rest = std::move(*r);
  }
  // Port 0 asks for any free port; say which one it became.
  std::string wire_addr = "off";
  if (wire) {
    wire_addr =
        options->wire.substr(0, options->wire.rfind(':') + 1) + std::to_string(wire->port());
  }
  std::string rest_addr = "off";
  if (rest) {
    rest_addr = "http://" + options->rest.substr(0, options->rest.rfind(':') + 1) +
                std::to_string(rest->port());
  }
  // The one line on standard output: where the servers listen, once they do (scripts and tests
  // that ask for port 0 read the ports from it).
  std::printf("tesvo-devdb: wire %s, REST %s, storage %s, %s\n", wire_addr.c_str(),
              rest_addr.c_str(), options->data_dir ? options->data_dir->c_str() : "in memory",
              credentials.users_required() ? "wire users required" : "no wire authentication");
  // Flushed at once, because standard output to a pipe is buffered and a waiting script would
  // otherwise not see the line.
  std::fflush(stdout);

  std::thread rest_thread;
  // With both servers on, REST runs on a second thread and the wire server on this one; with only
  // one on, it runs here.
  if (rest && wire) rest_thread = std::thread([&] { rest->run(); });
  if (wire) {
    wire->run();
  } else if (rest) {
    rest->run();
  } else {
    // Reached only when both servers are off, after the status line has already been printed.
    std::fprintf(stderr, "tesvo-devdb: both servers are off; nothing to do\n");
    return 2;
  }
  // Joined after the wire server's run returns, so main does not end while REST is still serving.
  if (rest_thread.joinable()) rest_thread.join();
  return 0;
}
