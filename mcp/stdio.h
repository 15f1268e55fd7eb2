// The stdio transport: one JSON-RPC message per line in, one reply per line out, strictly in
// order.
#pragma once

#include <atomic>

#include "core/fd.h"
#include "mcp/context.h"

namespace tesvo::mcp {

// Runs until input ends, input fails or is not UTF-8, or a reply cannot be written, or `stop`
// is set (looked at before each line). Each reply is written with a single write to
// `output_fd`, so nothing is left buffered.
void run_stdio_loop(const RequestContext& context, ByteSource& input, int output_fd,
                    const std::atomic<bool>* stop = nullptr);

// The same over standard input and standard output; SIGTERM ends it once the reply being
// worked on is written.
void run_stdio_loop(const RequestContext& context);

}  // namespace tesvo::mcp
