// KernelLog.h - tavik-machine's log file: every line of the kernel's debug
// output (DbgPrintEx of the drivers, the platform's traces) with the wall
// clock time it was written. Host code.
#pragma once

#include <cstdio>
#include <string>

namespace tavik::daemon {

// A stream that prefixes each line written to it with
// "YYYY-MM-DD HH:MM:SS.mmm " before appending it to the file at path;
// nullptr when the file cannot be opened. Close it with fclose.
FILE *OpenTimestampedLog(const std::string &path);

}  // namespace tavik::daemon
