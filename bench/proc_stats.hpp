// CPU time and resident set of a process (and of the processes it started), read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vc_bench {

// The fields of /proc/<pid>/stat after the command name (which is in parentheses and may hold blanks).
inline std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> f;
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return f;
    std::istringstream rest(text.substr(close + 2));
    for (std::string s; rest >> s;) f.push_back(s);
    return f;
}

// User plus system time of the whole process (all threads), in seconds.
inline double cpu_seconds(pid_t pid) {
    const auto f = stat_fields(pid);
    if (f.size() < 13) return 0;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS in KiB.
inline long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// `pid` and every process below it.
inline std::vector<pid_t> process_tree(pid_t pid) {
    std::vector<pid_t> tree{pid};
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
            if (p <= 0) continue;
            const auto f = stat_fields(p);
            if (f.size() > 1) all.emplace_back(p, static_cast<pid_t>(std::atol(f[1].c_str())));
        }
        ::closedir(d);
    }
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [p, parent] : all)
            if (parent == tree[i]) tree.push_back(p);
    return tree;
}

}  // namespace vc_bench
