// A core source that reaches up to the updater.
#include "desktop/updater/updater.hpp"
