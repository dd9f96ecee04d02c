// A store source that reaches up to the engine.
#include "proxy_core/engine/engine.hpp"
