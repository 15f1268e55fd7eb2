// A small, realistic sample so that every tool has something to show: users, orders and
// articles (with a text index), two SQL tables, and three hours of CPU readings.
#pragma once

#include "core/expected.h"
#include "devdb/engine.h"

namespace tesvo::devdb {

// Seeds the default database; false when it already held collections (nothing is changed).
Expected<bool> seed_demo(Engine& engine);

}  // namespace tesvo::devdb
