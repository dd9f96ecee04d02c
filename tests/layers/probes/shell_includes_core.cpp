// A shell source that reaches over to the application core.
#include "desktop/core/state.hpp"
