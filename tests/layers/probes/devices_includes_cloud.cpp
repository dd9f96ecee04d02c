// A devices source that reaches across to the cloud.
#include "proxy_core/cloud/http.hpp"
