// The process's own figures as operators' process dashboards expect them:
// CPU time, memory and file descriptors, read from /proc/self and the
// resource limits each time they are asked for (a scrape), on the caller's
// thread. A figure whose source cannot be read or parsed is left empty,
// never guessed: /metrics then leaves its family out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace admin {

struct ProcessFigures {
    std::optional<double> cpu_seconds;  // user and system time together
    std::optional<std::uint64_t> virtual_bytes;
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> max_fds;  // the soft limit; empty when unlimited
};

// The CPU and memory figures of one /proc/<pid>/stat line, with the clock
// ticks per second and page size to convert them by; nothing for a line that
// does not have the fields where the kernel puts them.
struct StatFigures {
    double cpu_seconds = 0;
    std::uint64_t virtual_bytes = 0;
    std::uint64_t resident_bytes = 0;
};
std::optional<StatFigures> ParseProcStat(std::string_view line, std::uint64_t ticks_per_second, std::uint64_t page_size);

// This process's figures now.
ProcessFigures ReadProcessFigures();

}  // namespace admin
