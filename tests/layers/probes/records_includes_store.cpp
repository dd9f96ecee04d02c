// A records source that reaches up to the store.
#include "proxy_core/store/queue.hpp"
