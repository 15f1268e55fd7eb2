/*
 * Implements a test Backend that records each command under one mutex and answers first from a
 * queue of scripted results, then from the handler given at construction. push_reply and
 * push_error append to the same queue, so replies and errors come back in the order they were
 * pushed.
 */
#include "tests/support/fake_backend.h"

namespace tesvo::testing {

void FakeBackend::push_reply(Json reply) {
  std::scoped_lock lock(mu_);
  script_.emplace_back(std::move(reply));
}

void FakeBackend::push_error(std::string message) {
  std::scoped_lock lock(mu_);
  script_.emplace_back(fail(std::move(message)));
}

// The command is recorded before any reply is chosen, so command_count also counts calls that end
// in "no scripted reply".
Expected<Json> FakeBackend::run_command(const DbCommand& command) {
  Handler handler;
  {
    std::scoped_lock lock(mu_);
    commands_.push_back(command);
    if (!script_.empty()) {
      Expected<Json> reply = std::move(script_.front());
      script_.pop_front();
      return reply;
    }
    handler = handler_;
  }
  // The handler runs unlocked: it may be slow, or call back into this object.
  if (handler) return handler(command);
  return fail("no scripted reply");
}

std::vector<DbCommand> FakeBackend::commands() const {
  std::scoped_lock lock(mu_);
  return commands_;
}

std::vector<std::string> FakeBackend::command_texts() const {
  std::scoped_lock lock(mu_);
  std::vector<std::string> texts;
  texts.reserve(commands_.size());
  for (const DbCommand& command : commands_) texts.push_back(dump_json(command));
  return texts;
}

std::size_t FakeBackend::command_count() const {
  std::scoped_lock lock(mu_);
  return commands_.size();
}

}  // namespace tesvo::testing
