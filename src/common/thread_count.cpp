/*
 * Works out how many threads to run from a setting string or, when that gives no usable number,
 * from the processors this process may use. That processor count starts from the online
 * processors, is replaced by the affinity mask when it can be read, and is then lowered to the
 * tightest cgroup CPU quota found. Quotas are read from both cgroup layouts and turned into whole
 * processors by one shared function. An empty optional means no limit is known at that step, so a
 * missing or odd file leaves the count as it was.
 */
#include "common/thread_count.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace kiv {

unsigned requested_thread_count(const char* setting) {
    if (setting == nullptr) return 0;
    unsigned long count = 0;
    for (const char* p = setting; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        // Capping at each digit keeps the product small, at most 64 * 10 + 9, so a long number
        // cannot overflow: "100" goes 1, 10, 64. The loop still runs to the end, so "999x" is
        // rejected rather than capped.
        count = std::min<unsigned long>(count * 10 + static_cast<unsigned long>(*p - '0'),
                                        max_thread_count);
    }
    return static_cast<unsigned>(count);
}

unsigned thread_count_for(const char* setting, long usable_processors) {
    // The lower bound of 1 also covers a processor count of -1, which sysconf returns on failure.
    const unsigned fallback =
        static_cast<unsigned>(std::clamp<long>(usable_processors, 1, max_thread_count));
    const unsigned requested = requested_thread_count(setting);
    return requested == 0 ? fallback : requested;
}

std::optional<long> processors_for_quota(long long quota, long long period) {
    // A negative quota is how cgroup v1 writes "no limit"; refusing a period of 0 also protects
    // the division.
    if (quota < 0 || period <= 0) return std::nullopt;
    // Rounds up, so a quota of 150000 in a period of 100000 gives 2 processors and 50000 gives 1.
    const long long processors = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<long>(std::clamp<long long>(processors, 1, max_thread_count));
}

namespace {

std::optional<long long> number_at_start(std::string_view text) {
    long long value = 0;
    // Parsing stops at the first character that is no digit, so the newline ending a kernel file
    // does no harm. A leading minus is accepted, which lets "-1" reach processors_for_quota.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The whole contents of a small file, or none when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return contents.str();
}

// `group` and every group above it, up to the hierarchy's root ("").
std::vector<std::string> group_and_parents(std::string group) {
    while (!group.empty() && group.back() == '/') group.pop_back();
    std::vector<std::string> groups;
    for (;;) {
        groups.push_back(group);
        // "/a/b" yields "/a/b", "/a" and "", while "/" has already been stripped to "" and yields
        // that alone. The empty string is pushed before returning, so the root is part of every
        // result.
        if (group.empty()) return groups;
        const std::size_t slash = group.rfind('/');
        group.resize(slash == std::string::npos ? 0 : slash);
    }
}

// Whether the comma-separated controller list of a cgroup v1 line names
// "cpu" itself.
bool names_cpu_controller(std::string_view controllers) {
    while (!controllers.empty()) {
        const std::size_t comma = controllers.find(',');
        // Whole names are compared, so "cpuset" and "cpuacct" do not count as "cpu". Without a
        // comma, substr takes all that is left.
        if (controllers.substr(0, comma) == "cpu") return true;
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

// The smallest quota found for this process's groups. A group's path as
// /proc/self/cgroup gives it may lie outside the mounted hierarchy (inside
// a container the mount shows only the container's own group), so every
// group above it is tried too, the mount's root among them.
std::optional<long> processors_for_cgroup_quota() {
    const std::optional<std::string> membership = read_small_file("/proc/self/cgroup");
    if (!membership) return std::nullopt;
    std::optional<long> least;
    const auto consider = [&least](std::optional<long> processors) {
        if (processors && (!least || *processors < *least)) least = processors;
    };
    std::istringstream lines(*membership);
    std::string line;
    while (std::getline(lines, line)) {
        // "hierarchy-id:controllers:path"
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields; a later one belongs to the group's path.
        const std::size_t second =
            first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        // An empty controller list marks the cgroup v2 line, "0::/path", whose limit is in
        // cpu.max.
        if (controllers.empty()) {
            for (const std::string& dir : group_and_parents(group)) {
                if (const auto contents = read_small_file("/sys/fs/cgroup" + dir + "/cpu.max"))
                    consider(processors_for_cpu_max(*contents));
            }
        } else if (names_cpu_controller(controllers)) {
            // The v1 cpu controller may be mounted under its own name or together with cpuacct, so
            // both places are tried.
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                for (const std::string& dir : group_and_parents(group)) {
                    const std::string base = mount + dir;
                    const auto quota = read_small_file(base + "/cpu.cfs_quota_us");
                    const auto period = read_small_file(base + "/cpu.cfs_period_us");
                    // A level that lacks either file sets no limit, and the search goes on with
                    // its parent.
                    if (!quota || !period) continue;
                    const auto q = number_at_start(*quota);
                    const auto p = number_at_start(*period);
                    if (q && p) consider(processors_for_quota(*q, *p));
                }
            }
        }
    }
    return least;
}

} // namespace

// "200000 100000" gives 2 processors; "max 100000" means the group has no quota.
std::optional<long> processors_for_cpu_max(std::string_view contents) {
    const std::size_t blank = contents.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view quota = contents.substr(0, blank);
    if (quota == "max") return std::nullopt;
    const auto q = number_at_start(quota);
    const auto p = number_at_start(contents.substr(blank + 1));
    if (!q || !p) return std::nullopt;
    return processors_for_quota(*q, *p);
}

long usable_processors() {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // The mask counts only processors this process may be scheduled on, for example under taskset.
    // If the call fails, the online count stands.
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) processors = CPU_COUNT(&mask);
    if (const std::optional<long> quota = processors_for_cgroup_quota())
        processors = std::min(processors, *quota);
    return processors;
}

unsigned thread_count_from_environment() {
    // The processor count is worked out even when the variable holds a usable number, because it
    // is passed as an argument.
    return thread_count_for(std::getenv("KIV_THREADS"), usable_processors());
}

} // namespace kiv
