// KernelLog.cpp - the timestamped log stream of tavik-machine (see
// KernelLog.h). Host code; the kernel's log writer thread writes to it.
#include "KernelLog.h"

#include <KernelHost.h>

#include <sys/time.h>
#include <time.h>

#include <cstring>

namespace tavik::daemon {

namespace {

struct TIMESTAMPED_LOG {
    FILE *file;
    bool atLineStart = true;
};

ssize_t WriteTimestamped(void *cookie, const char *data, size_t bytes)
{
    auto *log = static_cast<TIMESTAMPED_LOG *>(cookie);
    size_t done = 0;
    while (done < bytes) {
        if (log->atLineStart) {
            // The moment the kernel printed the line, not the later one
            // at which its writer got to it.
            timeval now;
            if (!KhLogLineTime(&now))
                gettimeofday(&now, nullptr);
            tm local;
            localtime_r(&now.tv_sec, &local);
            char stamp[40];
            const size_t length = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
            snprintf(stamp + length, sizeof(stamp) - length, ".%03d ", int(now.tv_usec / 1000));
            fputs(stamp, log->file);
            log->atLineStart = false;
        }
        const char *newline = static_cast<const char *>(memchr(data + done, '\n', bytes - done));
        const size_t piece = newline != nullptr ? size_t(newline - (data + done)) + 1 : bytes - done;
        fwrite(data + done, 1, piece, log->file);
        done += piece;
        log->atLineStart = newline != nullptr;
    }
    fflush(log->file);
    return static_cast<ssize_t>(bytes);
}

int CloseTimestamped(void *cookie)
{
    auto *log = static_cast<TIMESTAMPED_LOG *>(cookie);
    const int result = fclose(log->file);
    delete log;
    return result;
}

}  // namespace

FILE *OpenTimestampedLog(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "a");
    if (file == nullptr)
        return nullptr;
    auto *log = new TIMESTAMPED_LOG{file};
    cookie_io_functions_t functions{};
    functions.write = WriteTimestamped;
    functions.close = CloseTimestamped;
    FILE *stream = fopencookie(log, "w", functions);
    if (stream == nullptr) {
        fclose(file);
        delete log;
        return nullptr;
    }
    // Line buffered: each kernel line reaches the file whole and at once.
    setvbuf(stream, nullptr, _IOLBF, 0);
    return stream;
}

}  // namespace tavik::daemon
