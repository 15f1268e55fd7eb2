// An in-process Backend for tool tests: records every command it is given and answers from a
// script of replies, or from a handler once the script is used up.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/backend.h"

namespace tesvo::testing {

class FakeBackend : public Backend {
 public:
  using Handler = std::function<Expected<Json>(const DbCommand&)>;

  // Without a handler, a command beyond the script fails with "no scripted reply".
  FakeBackend() = default;
  explicit FakeBackend(Handler handler) : handler_(std::move(handler)) {}

  void push_reply(Json reply);
  void push_error(std::string message);

  Expected<Json> run_command(const DbCommand& command) override;

  std::vector<DbCommand> commands() const;
  // The recorded commands, each serialised compactly, for exact comparisons.
  std::vector<std::string> command_texts() const;
  std::size_t command_count() const;

 private:
  mutable std::mutex mu_;
  std::deque<Expected<Json>> script_;
  std::vector<DbCommand> commands_;
  Handler handler_;
};

}  // namespace tesvo::testing
