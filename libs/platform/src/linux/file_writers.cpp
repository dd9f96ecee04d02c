#include "platform/file_writers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The flags line of /proc/<pid>/fdinfo/<fd>: octal open flags.
bool writable_fdinfo(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char line[128];
    bool writable = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "flags:", 6) != 0) continue;
        const unsigned long flags = std::strtoul(line + 6, nullptr, 8);
        writable = (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
        break;
    }
    std::fclose(f);
    return writable;
}

// Every process's descriptors that may be read: one stat per descriptor, so only a fallback.
Writers scan_proc(const struct stat& file) {
    DIR* procs = ::opendir("/proc");
    if (!procs) return Writers::Unknown;
    bool readable_all = true;
    Writers found = Writers::None;
    while (const dirent* p = ::readdir(procs)) {
        if (!all_digits(p->d_name)) continue;
        const std::string base = std::string("/proc/") + p->d_name;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (!fds) {
            if (errno == EACCES) readable_all = false;
            continue;
        }
        while (const dirent* e = ::readdir(fds)) {
            if (!all_digits(e->d_name)) continue;
            struct stat st {};
            if (::stat((base + "/fd/" + e->d_name).c_str(), &st) != 0) continue;
            if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
            if (writable_fdinfo(base + "/fdinfo/" + e->d_name)) {
                found = Writers::Some;
                break;
            }
        }
        ::closedir(fds);
        if (found == Writers::Some) break;
    }
    ::closedir(procs);
    if (found == Writers::Some) return found;
    return readable_all ? Writers::None : Writers::Unknown;
}

}  // namespace

Writers open_for_writing(int fd) {
    // A writer opening the file while the lease is held breaks it with a signal to this process, SIGIO unless
    // told otherwise, whose default ends the process; SIGURG's default is to ignore it.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writers::None;
    }
    if (errno == EAGAIN || errno == EBUSY) return Writers::Some;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Writers::Unknown;
    return scan_proc(st);
}

}  // namespace platform
