// CPU time and resident set of a process (and of the processes it started), read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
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

// One thread's time on a core and how often it was put on one (/proc/<pid>/task/<tid>/schedstat), named by its
// process's and its own command name.
struct ThreadTime {
    std::string name;  // "<process>/<thread>"
    double run_ns = 0;
    double slices = 0;
};

inline std::string comm_of(const std::string& dir) {
    std::ifstream in(dir + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

// Every thread of `pids`, keyed by process and thread id.
inline std::map<std::pair<pid_t, pid_t>, ThreadTime> thread_times(const std::vector<pid_t>& pids) {
    std::map<std::pair<pid_t, pid_t>, ThreadTime> all;
    for (pid_t pid : pids) {
        const std::string base = "/proc/" + std::to_string(pid);
        const std::string process = comm_of(base);
        DIR* d = ::opendir((base + "/task").c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d)) {
            const pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
            if (tid <= 0) continue;
            const std::string dir = base + "/task/" + e->d_name;
            std::ifstream in(dir + "/schedstat");
            ThreadTime t;
            double wait_ns = 0;
            if (!(in >> t.run_ns >> wait_ns >> t.slices)) continue;
            // The main thread apart from unnamed threads, which carry the process's name as well.
            t.name = process + "/" + (tid == pid ? std::string("(main)") : comm_of(dir));
            all[{pid, tid}] = t;
        }
        ::closedir(d);
    }
    return all;
}

// What each kind of thread (same process and thread name, summed) did between two readings, in ms of CPU per
// second and wake-ups per second over `seconds`, the busiest first.
struct ThreadRate {
    std::string name;
    double cpu_ms_per_s = 0;
    double wakeups_per_s = 0;
};

inline std::vector<ThreadRate> thread_rates(const std::map<std::pair<pid_t, pid_t>, ThreadTime>& before,
                                            const std::map<std::pair<pid_t, pid_t>, ThreadTime>& after,
                                            double seconds) {
    std::map<std::string, ThreadTime> by_name;
    for (const auto& [key, t] : after) {
        const auto b = before.find(key);
        const double run = t.run_ns - (b == before.end() ? 0 : b->second.run_ns);
        const double slices = t.slices - (b == before.end() ? 0 : b->second.slices);
        auto& sum = by_name[t.name];
        sum.name = t.name;
        sum.run_ns += run;
        sum.slices += slices;
    }
    std::vector<ThreadRate> rates;
    for (auto& [name, t] : by_name)
        if (t.slices > 0) rates.push_back({name, t.run_ns / 1e6 / seconds, t.slices / seconds});
    std::sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) { return a.cpu_ms_per_s > b.cpu_ms_per_s; });
    return rates;
}

}  // namespace vc_bench
