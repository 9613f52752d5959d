// Built by the tests of cmake/wsd_module_rule.cmake as a module's code is:
// the include below must not be found.
#include "wsd_host.h"
