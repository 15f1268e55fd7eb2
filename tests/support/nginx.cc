/*
 * Starts a real nginx as a child process for tests, and makes the certificates that tests use, by
 * running external programs found on a fixed search path. find_program locates a binary, and
 * run_openssl runs the openssl command through /bin/sh inside the target folder.
 * make_test_certificates chains those calls to build a CA and three leaf certificates.
 * Nginx::start writes a configuration into its folder, spawns nginx in the foreground and probes
 * each port until it accepts or the child exits; start_on_free_ports retries that with fresh
 * ports. access_log rereads and parses the log file on every call.
 */
#include "tests/support/nginx.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/net.h"

namespace tesvo::testing {
namespace {

using std::chrono::milliseconds;

// PATH is searched first, then the fixed system folders appended after it, so a PATH entry wins,
// and the first executable match is returned; e.g. PATH="/opt/x" gives
// "/opt/x:/usr/sbin:/usr/bin:/sbin:/bin". Empty entries, from "::" or a leading colon, are skipped
// rather than turned into "/name".
std::optional<std::string> find_program(const std::string& name) {
  std::string dirs = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::stringstream split(dirs);
  for (std::string dir; std::getline(split, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Creates or truncates the file; the stream state checked after the write reports a failed open
// and a failed write alike.
Expected<void> write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return fail("cannot write " + path);
  return {};
}

// A missing or unreadable file gives an empty string rather than an error, so start-up messages
// and access_log simply see no text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Expected<void> run_openssl(const std::string& dir, std::vector<std::string> args) {
  // The static caches the first search for the whole process, so a later change to PATH is not
  // seen.
  static const std::optional<std::string> openssl = find_program("openssl");
  if (!openssl) return fail("the openssl command is not installed");
  // The command runs in `dir`: the CA's database and serial file are named relative to it.
  std::vector<std::string> full = {"-c", "cd \"$0\" && exec \"$@\"", dir, *openssl};
  full.insert(full.end(), args.begin(), args.end());
  // The child's environment holds only this PATH, and the run is cut off after 30 seconds.
  const RunResult run =
      run_program("/bin/sh", full, {"PATH=/usr/bin:/bin"}, "", milliseconds(30000));
  // A timeout, a death by signal and a nonzero exit all count as failure; args.front() is the
  // subcommand, such as "req" or "ca", and each caller passes a non-empty list.
  if (run.timed_out || !run.status.exited || run.status.code != 0) {
    return fail("openssl " + args.front() + " failed: " + run.err);
  }
  return {};
}

// The database, serial and certificate folder are relative names, which is why run_openssl changes
// into the folder first; the any_name policy asks only for a commonName.
constexpr const char* kCaConfig =
    "[ ca ]\ndefault_ca = test_ca\n"
    "[ test_ca ]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
    "default_md = sha256\npolicy = any_name\nunique_subject = no\n"
    "[ any_name ]\ncommonName = supplied\n";

}  // namespace

// mkdtemp overwrites the trailing XXXXXX in the string's own buffer and creates that folder;
// without a folder no test can go on, hence the abort.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tesvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload of remove_all does not throw, so a failed removal cannot escape the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Expected<void> make_test_certificates(const std::string& dir) {
  if (auto w = write_file(dir + "/ca.cnf", kCaConfig); !w) return w;
  // openssl ca needs an existing index database and a serial file to draw the next serial number
  // from.
  if (auto w = write_file(dir + "/index.txt", ""); !w) return w;
  if (auto w = write_file(dir + "/serial", "01\n"); !w) return w;
  // Every key is a new EC key on prime256v1, and -nodes leaves it without a passphrase so later
  // commands run unattended.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  // With -x509, req writes a self-signed certificate instead of a request, and this certificate
  // becomes the CA.
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(),
            {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tesvo Test CA"});
  if (auto made = run_openssl(dir, ca); !made) return made;

  struct Leaf {
    const char* name;
    const char* names;  // subjectAltName
    const char* start;
    const char* end;
  };
  // A null start means the leaf is valid from signing for the -days period; the expired leaf gets
  // a fixed start and end that both lie in the past.
  const Leaf leaves[] = {
      {"good", "DNS:localhost,IP:127.0.0.1", nullptr, nullptr},
      {"otherhost", "DNS:other.example", nullptr, nullptr},
      {"expired", "DNS:localhost,IP:127.0.0.1", "20200101000000Z", "20200102000000Z"},
  };
  for (const Leaf& leaf : leaves) {
    const std::string name = leaf.name;
    // The subjectAltName is handed to the signing step through -extfile, one file per leaf.
    if (auto w = write_file(dir + "/" + name + ".ext", std::string("subjectAltName=") + leaf.names);
        !w) {
      return w;
    }
    std::vector<std::string> request = {"req"};
    request.insert(request.end(), ec_key.begin(), ec_key.end());
    request.insert(request.end(),
                   {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    if (auto made = run_openssl(dir, request); !made) return made;
    // -batch signs without the interactive confirmation prompts.
    std::vector<std::string> sign = {
        "ca",     "-batch", "-config",     "ca.cnf", "-cert",       "ca.pem",   "-keyfile",
        "ca.key", "-in",    name + ".csr", "-out",   name + ".pem", "-extfile", name + ".ext"};
    if (leaf.start != nullptr) {
      sign.insert(sign.end(), {"-startdate", leaf.start, "-enddate", leaf.end});
    } else {
      sign.insert(sign.end(), {"-days", "2"});
    }
    if (auto made = run_openssl(dir, sign); !made) return made;
  }
  return {};
}

// Each listen_loopback binds port 0 and reports the port the kernel chose. Because every listener
// is held until return, the ports differ. They are all closed when held goes out of scope, so
// another process can take one before nginx binds it, which start_on_free_ports allows for.
std::vector<std::uint16_t> free_ports(std::size_t count) {
  // All held at once so that they differ, then released together.
  std::vector<Fd> held;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t port = 0;
    auto listener = listen_loopback(port);
    if (!listener) std::abort();
    held.push_back(std::move(*listener));
    ports.push_back(port);
  }
  return ports;
}

std::optional<std::string> nginx_program() { return find_program("nginx"); }

Expected<std::unique_ptr<Nginx>> Nginx::start(const std::string& dir, const std::string& http_block,
                                              const std::vector<std::uint16_t>& ports) {
  const std::optional<std::string> program = nginx_program();
  if (!program) return fail("nginx is not installed (scripts/bootstrap.sh installs it)");
  // One worker, with the pid file and error log in dir so that parallel instances do not share
  // them.
  std::string conf = "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                     "/error.log;\nevents { worker_connections 256; }\nhttp {\n";
  conf +=
      "  log_format tesvo '$server_port $connection $connection_requests $request_method "
      "$uri $status';\n";
  conf += "  access_log " + dir + "/access.log tesvo;\n";
  // Every temp path goes into dir, so nginx writes nothing outside its own folder.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + temp + "_temp_path " + dir + "/" + temp + ";\n";
  }
  conf += "  default_type application/json;\n" + http_block + "\n}\n";
  if (auto w = write_file(dir + "/nginx.conf", conf); !w) return Unexpected(std::move(w.error()));

  // -p sets the prefix and -e the early error log; "daemon off; master_process off;" keeps nginx
  // as the single foreground process that ChildProcess tracks, so killing its PID stops it.
  auto child = ChildProcess::spawn(*program,
                                   {"-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf",
                                    "-g", "daemon off; master_process off;"},
                                   {"PATH=/usr/sbin:/usr/bin:/bin"});
  if (!child) return Unexpected(std::move(child.error()));
  // The object exists before the port checks, so every failing return below destroys it and its
  // destructor kills the child.
  std::unique_ptr<Nginx> nginx(new Nginx(dir, std::move(*child)));
  for (const std::uint16_t port : ports) {
    bool up = false;
    // Bounded: each refused connect waits up to 20 ms for nginx to exit instead.
    for (int i = 0; i < 250 && !up; ++i) {
      auto addrs = resolve_host("127.0.0.1", port);
      if (addrs && connect_any(*addrs)) {
        up = true;
      } else if (nginx->child_.wait(milliseconds(20))) {
        return fail("nginx did not start: " + read_file(dir + "/error.log"));
      }
    }
    if (!up) return fail("nginx did not listen on port " + std::to_string(port));
  }
  // A port answered by another process while nginx failed to bind it.
  if (nginx->child_.wait(milliseconds(0))) {
    return fail("nginx did not start: " + read_file(dir + "/error.log"));
  }
  return nginx;
}

Expected<std::unique_ptr<Nginx>> Nginx::start_on_free_ports(
    const std::string& dir, std::size_t count,
    const std::function<std::string(const std::vector<std::uint16_t>&)>& block_for,
    std::vector<std::uint16_t>& ports) {
  // Holds the latest attempt's result; each of up to three attempts picks new ports, and `ports`
  // is overwritten, so the caller sees the ports of the last attempt.
  Expected<std::unique_ptr<Nginx>> started = fail("not started");
  for (int attempt = 0; attempt < 3; ++attempt) {
    ports = free_ports(count);
    started = start(dir, block_for(ports), ports);
    if (started) return started;
  }
  return started;
}

// SIGKILL gives nginx no chance to clean up; its files stay until the folder is removed.
Nginx::~Nginx() { child_.kill(); }

// Each pass rereads and reparses the whole file, skips lines that do not yield all six fields, and
// drops $connection_requests. At the deadline it returns what it has, even if that is fewer lines,
// and at_least 0 returns after the first pass.
std::vector<Nginx::LogLine> Nginx::access_log(std::size_t at_least,
                                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<LogLine> lines;
    std::stringstream text(read_file(dir_ + "/access.log"));
    for (std::string line; std::getline(text, line);) {
      std::stringstream fields(line);
      LogLine entry;
      std::uint64_t requests = 0;
      if (fields >> entry.port >> entry.connection >> requests >> entry.method >> entry.uri >>
          entry.status) {
        lines.push_back(std::move(entry));
      }
    }
    if (lines.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace tesvo::testing
