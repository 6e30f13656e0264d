#pragma once
// Moved to tests/support/; include that header in new tests.
#include "tests/support/allocation_cap.h"
