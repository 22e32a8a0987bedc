// For fuzz targets whose code under test prints to standard output: the
// fuzzer reports on standard error, so standard output is sent to /dev/null
// for the whole run.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

inline void drop_standard_output() {
    fflush(stdout);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        dup2(devNull, 1);
        close(devNull);
    }
}
