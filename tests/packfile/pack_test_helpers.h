#pragma once
// Moved to tests/support/; include that header in new tests.
#include "tests/support/pack_test_helpers.h"
