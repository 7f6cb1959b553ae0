#include "settings/framework.hpp"

#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "settings/store.hpp"

namespace settings {

namespace {

// Built on first use and never deleted: it is read until the process ends.
FrameworkSettings& settingsRecord() {
    static FrameworkSettings* const record = new FrameworkSettings();
    return *record;
}

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> items;
    for (;;) {
        const auto split = text.find(separator);
        items.push_back(text.substr(0, split));
        if (split == std::string_view::npos) return items;
        text.remove_prefix(split + 1);
    }
}

// Entries separated by white space, each "prefix:directory" or a bare
// directory serving as its own prefix. A prefix given twice keeps the later
// directory.
std::vector<StaticPrefix> parseStaticDir(std::string_view value) {
    std::vector<StaticPrefix> prefixes;
    for (;;) {
        const auto first = value.find_first_not_of(base::kAsciiSpace);
        if (first == std::string_view::npos) break;
        value.remove_prefix(first);
        const auto end = value.find_first_of(base::kAsciiSpace);
        const std::string_view entry = value.substr(0, end);
        value.remove_prefix(end == std::string_view::npos ? value.size() : end);

        const auto colon = entry.find(':');
        std::string_view url = entry.substr(0, colon);
        const std::string_view directory = colon == std::string_view::npos ? entry : entry.substr(colon + 1);
        while (!url.empty() && url.front() == '/') url.remove_prefix(1);
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
        std::string prefix = std::string("/").append(url);

        bool replaced = false;
        for (StaticPrefix& existing : prefixes) {
            if (existing.prefix == prefix) {
                existing.directory = std::string(directory);
                replaced = true;
            }
        }
        if (!replaced) prefixes.push_back({std::move(prefix), std::string(directory)});
    }
    return prefixes;
}

std::vector<std::string> parseExtensions(std::string_view value) {
    std::vector<std::string> extensions;
    for (std::string_view item : splitAt(value, ',')) {
        item = base::TrimSpace(item);
        if (item.empty()) continue;
        extensions.push_back(item.front() == '.' ? std::string(item) : std::string(".").append(item));
    }
    return extensions;
}

// "name,settings" entries separated by ";"; the first "," separates, an entry
// without one is ignored, and a name given twice keeps the later settings.
std::vector<LogOutput> parseLogOutputs(std::string_view value) {
    std::vector<LogOutput> outputs;
    for (std::string_view entry : splitAt(value, ';')) {
        const auto comma = entry.find(',');
        if (comma == std::string_view::npos) continue;
        const std::string name(entry.substr(0, comma));
        const std::string sink_settings(entry.substr(comma + 1));
        bool replaced = false;
        for (LogOutput& existing : outputs) {
            if (existing.name == name) {
                existing.settings = sink_settings;
                replaced = true;
            }
        }
        if (!replaced) outputs.push_back({name, sink_settings});
    }
    return outputs;
}

void read(const Store& store, std::string_view key, std::string& field) { field = store.Get(key, field); }
void read(const Store& store, std::string_view key, bool& field) { field = store.GetBool(key, field); }
void read(const Store& store, std::string_view key, std::int64_t& field) { field = store.GetInt(key, field); }

}  // namespace

const FrameworkSettings& Framework() { return settingsRecord(); }

FrameworkSettings& MutableFramework() { return settingsRecord(); }

void ApplyFrameworkSettings(const Store& store) {
    FrameworkSettings& s = settingsRecord();
    // The store's lookups use s.RunMode, so once RunMode is read every later
    // field is looked up in the section of the run mode this store sets.
    read(store, "AppName", s.AppName);
    read(store, "RunMode", s.RunMode);
    read(store, "RouterCaseSensitive", s.RouterCaseSensitive);
    read(store, "ServerName", s.ServerName);
    read(store, "RecoverPanic", s.RecoverPanic);
    read(store, "CopyRequestBody", s.CopyRequestBody);
    read(store, "EnableGzip", s.EnableGzip);
    read(store, "MaxMemory", s.MaxMemory);
    read(store, "EnableErrorsShow", s.EnableErrorsShow);
    read(store, "EnableErrorsRender", s.EnableErrorsRender);

    read(store, "Graceful", s.Graceful);
    read(store, "ServerTimeOut", s.ServerTimeOut);
    read(store, "ListenTCP4", s.ListenTCP4);
    read(store, "EnableHTTP", s.EnableHTTP);
    read(store, "HTTPAddr", s.HTTPAddr);
    read(store, "HTTPPort", s.HTTPPort);
    read(store, "EnableHTTPS", s.EnableHTTPS);
    read(store, "EnableMutualHTTPS", s.EnableMutualHTTPS);
    read(store, "HTTPSAddr", s.HTTPSAddr);
    read(store, "HTTPSPort", s.HTTPSPort);
    read(store, "HTTPSCertFile", s.HTTPSCertFile);
    read(store, "HTTPSKeyFile", s.HTTPSKeyFile);
    read(store, "TrustCaFile", s.TrustCaFile);
    read(store, "EnableAdmin", s.EnableAdmin);
    read(store, "AdminAddr", s.AdminAddr);
    read(store, "AdminPort", s.AdminPort);
    read(store, "EnableFcgi", s.EnableFcgi);
    read(store, "EnableStdIo", s.EnableStdIo);

    read(store, "AutoRender", s.AutoRender);
    read(store, "EnableDocs", s.EnableDocs);
    read(store, "FlashName", s.FlashName);
    read(store, "FlashSeparator", s.FlashSeparator);
    read(store, "DirectoryIndex", s.DirectoryIndex);
    read(store, "TemplateLeft", s.TemplateLeft);
    read(store, "TemplateRight", s.TemplateRight);
    read(store, "ViewsPath", s.ViewsPath);
    read(store, "EnableXSRF", s.EnableXSRF);
    read(store, "XSRFKey", s.XSRFKey);
    read(store, "XSRFExpire", s.XSRFExpire);

    read(store, "AccessLogs", s.AccessLogs);
    read(store, "AccessLogsFormat", s.AccessLogsFormat);
    read(store, "FileLineNum", s.FileLineNum);

    read(store, "SessionOn", s.SessionOn);

    if (const char* mode = std::getenv(kRunModeEnv); mode != nullptr && mode[0] != '\0') s.RunMode = mode;

    if (const std::string value = store.Get("StaticDir"); !value.empty()) s.StaticDir = parseStaticDir(value);
    if (const std::string value = store.Get("StaticExtensionsToGzip"); !value.empty()) {
        s.StaticExtensionsToGzip = parseExtensions(value);
    }
    if (const std::string value = store.Get("LogOutputs"); !value.empty()) s.LogOutputs = parseLogOutputs(value);
}

}  // namespace settings
