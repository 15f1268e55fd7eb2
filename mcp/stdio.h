// The stdio transport: one JSON-RPC message per line in, one reply per line out, strictly in
// order.
#pragma once

#include "core/fd.h"
#include "mcp/context.h"

namespace tesvo::mcp {

// Runs until input ends, input fails or is not UTF-8, or a reply cannot be written. Each reply
// is written with a single write to `output_fd`, so nothing is left buffered.
void run_stdio_loop(const RequestContext& context, ByteSource& input, int output_fd);

// The same over standard input and standard output.
void run_stdio_loop(const RequestContext& context);

}  // namespace tesvo::mcp
