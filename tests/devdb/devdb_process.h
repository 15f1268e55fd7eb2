// Runs build/tesvo-devdb on ephemeral loopback ports for end-to-end tests and reads back the
// ports it chose from its one line on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tesvo::devdb::testing {

struct DevdbProcess {
  std::unique_ptr<tesvo::testing::ChildProcess> child;
  std::string wire;  // "127.0.0.1:<port>"
  std::string rest;  // "127.0.0.1:<port>"

  // Starts `tesvo-devdb --wire 127.0.0.1:0 --rest 127.0.0.1:0` plus `args`; nullopt (with the
  // reason in `error`) when it does not come up within five seconds.
  static std::optional<DevdbProcess> start(const std::vector<std::string>& args,
                                           std::string& error) {
    std::vector<std::string> all = {"--wire", "127.0.0.1:0", "--rest", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    auto child = tesvo::testing::ChildProcess::spawn(TESVO_DEVDB_BINARY, all, {});
    if (!child) {
      error = child.error();
      return std::nullopt;
    }
    DevdbProcess p;
    p.child = std::make_unique<tesvo::testing::ChildProcess>(std::move(*child));
    auto line = p.child->read_line(std::chrono::milliseconds(5000));
    if (!line) {
      error = "no ready line; stderr: " + p.child->errors();
      return std::nullopt;
    }
    // "tesvo-devdb: wire 127.0.0.1:P, REST http://127.0.0.1:Q, ..."
    const std::size_t w = line->find("wire ");
    if (w == std::string::npos) {
      error = "unexpected ready line: " + *line;
      return std::nullopt;
    }
    p.wire = line->substr(w + 5, line->find(',', w) - w - 5);
    if (const std::size_t r = line->find("REST http://"); r != std::string::npos) {
      p.rest = line->substr(r + 12, line->find(',', r) - r - 12);
    }
    return p;
  }
};

}  // namespace tesvo::devdb::testing
