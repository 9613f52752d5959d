// Which service modules the daemon loads.
#ifndef HOST_DAEMON_MODULE_DIR_H
#define HOST_DAEMON_MODULE_DIR_H

#include <string>
#include <vector>

// The module files named in the settings (`modules`) when there are any;
// else every "*.so" file of `module_dir` (the installed module folder when
// that is empty), in name order. A folder that cannot be read is logged and
// gives no module.
std::vector<std::string> wsd_module_files(const std::vector<std::string> &modules, const std::string &module_dir);

#endif
