#pragma once

// All 27 persisted records of the back end and their table descriptions
// (see table.h for how a record maps to its table).

#include "internal/model/base.h"      // IWYU pragma: export
#include "internal/model/package.h"   // IWYU pragma: export
#include "internal/model/scenario.h"  // IWYU pragma: export
#include "internal/model/table.h"     // IWYU pragma: export
#include "internal/model/tenancy.h"   // IWYU pragma: export
