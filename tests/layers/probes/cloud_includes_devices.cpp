// A cloud source that reaches across to the devices.
#include "proxy_core/devices/watcher.hpp"
