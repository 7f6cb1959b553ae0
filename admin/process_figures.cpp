#include "admin/process_figures.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace admin {
namespace {

// Fields of /proc/<pid>/stat counted from the state, the first after the
// command name: the name is in parentheses and may itself hold spaces and
// parentheses, so counting starts after its last ')'.
constexpr std::size_t kUserTicks = 11;      // utime, field 14
constexpr std::size_t kSystemTicks = 12;    // stime, field 15
constexpr std::size_t kVirtualBytes = 20;   // vsize, field 23
constexpr std::size_t kResidentPages = 21;  // rss, field 24

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The whole of a small /proc file, or nothing; /proc files report a size of
// 0, so they are read until the end rather than by their size.
std::optional<std::string_view> readSmallFile(const char* path, std::array<char, 4096>& buffer) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return std::nullopt;
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    const bool whole = n < buffer.size() && std::ferror(file) == 0;
    std::fclose(file);
    if (!whole) return std::nullopt;
    return std::string_view(buffer.data(), n);
}

std::optional<std::uint64_t> openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::uint64_t entries = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++entries;
    }
    closedir(dir);
    // The listing holds the descriptor that reads it, which is closed again.
    if (entries == 0) return std::nullopt;
    return entries - 1;
}

std::optional<std::uint64_t> descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::optional<StatFigures> ParseProcStat(std::string_view line, std::uint64_t ticks_per_second, std::uint64_t page_size) {
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string_view::npos || ticks_per_second == 0) return std::nullopt;
    line.remove_prefix(name_end + 1);
    std::array<std::string_view, kResidentPages + 1> fields;
    std::size_t count = 0;
    while (count < fields.size()) {
        const std::size_t start = line.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = line.find_first_of(" \n");
        fields[count++] = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (count < fields.size()) return std::nullopt;
    const auto user = parseUnsigned(fields[kUserTicks]);
    const auto system = parseUnsigned(fields[kSystemTicks]);
    const auto virtual_bytes = parseUnsigned(fields[kVirtualBytes]);
    const auto resident_pages = parseUnsigned(fields[kResidentPages]);
    if (!user || !system || !virtual_bytes || !resident_pages) return std::nullopt;
    StatFigures figures;
    figures.cpu_seconds = static_cast<double>(*user + *system) / static_cast<double>(ticks_per_second);
    figures.virtual_bytes = *virtual_bytes;
    figures.resident_bytes = *resident_pages * page_size;
    return figures;
}

ProcessFigures ReadProcessFigures() {
    ProcessFigures figures;
    std::array<char, 4096> buffer;
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    if (const auto stat = readSmallFile("/proc/self/stat", buffer); stat && ticks > 0 && page > 0) {
        if (const auto parsed =
                ParseProcStat(*stat, static_cast<std::uint64_t>(ticks), static_cast<std::uint64_t>(page))) {
            figures.cpu_seconds = parsed->cpu_seconds;
            figures.virtual_bytes = parsed->virtual_bytes;
            figures.resident_bytes = parsed->resident_bytes;
        }
    }
    figures.open_fds = openDescriptors();
    figures.max_fds = descriptorLimit();
    return figures;
}

}  // namespace admin
