/*
 * Keeps the one process-wide settings record and fills it from a parsed configuration store. A
 * table ties scalar setting names to members of the record; applying a store walks that table to
 * look values up and write them, and the key listing walks the same table to report types and
 * defaults, so the two cannot drift apart. List-valued settings are not in the table: their text
 * is fetched after the scalars and turned into vectors by the small parsers here. The
 * environment's run mode is written between those two stages.
 */
#include "settings/framework.hpp"

#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/text.hpp"
#include "settings/store.hpp"

namespace settings {

namespace {

// Built on first use and never deleted: it is read until the process ends.
FrameworkSettings& settingsRecord() {
    static FrameworkSettings* const record = new FrameworkSettings();
    return *record;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty piece, so
// callers must cope with them. The pieces are views into the caller's text and are valid only as
// long as it is.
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
    // For example, "/static/:assets img" gives "/static" served from "assets" and "/img" served
    // from "img".
    std::vector<StaticPrefix> prefixes;
    for (;;) {
        const auto first = value.find_first_not_of(base::kAsciiSpace);
        if (first == std::string_view::npos) break;
        value.remove_prefix(first);
        const auto end = value.find_first_of(base::kAsciiSpace);
        const std::string_view entry = value.substr(0, end);
        // The last entry has no white space after it, so end is npos; remove_prefix must not be
        // given more than the view's size, hence the switch to dropping all that is left.
        value.remove_prefix(end == std::string_view::npos ? value.size() : end);

        // The first colon separates, so a directory may itself contain colons. Without one,
        // substr(0, npos) makes the whole entry the prefix too.
        const auto colon = entry.find(':');
        std::string_view url = entry.substr(0, colon);
        const std::string_view directory = colon == std::string_view::npos ? entry : entry.substr(colon + 1);
        while (!url.empty() && url.front() == '/') url.remove_prefix(1);
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
        // Outer slashes are stripped and one is put back in front, so "img", "/img" and "img/"
        // become the same prefix "/img", and a prefix of nothing but slashes becomes "/". The
        // directory keeps its slashes as written.
        std::string prefix = std::string("/").append(url);

        bool replaced = false;
        // The comparison uses the normalized prefix: "/img:a img/:b" leaves a single entry, "/img"
        // with directory "b", at the position of the first.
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

// For example, "css, .js,," gives ".css" and ".js". Order and duplicates are kept.
std::vector<std::string> parseExtensions(std::string_view value) {
    std::vector<std::string> extensions;
    for (std::string_view item : splitAt(value, ',')) {
        item = base::TrimSpace(item);
        // Comes after trimming so that blank items are dropped as well, and before front(), which
        // is undefined on an empty view.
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
        // Splitting at the first comma leaves later ones in the settings, which are JSON:
        // "console,{"a":1,"b":2}" gives the name "console" and the settings "{"a":1,"b":2}".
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

using Field = std::variant<std::string FrameworkSettings::*, bool FrameworkSettings::*,
                           std::int64_t FrameworkSettings::*>;
// One table row. The member pointer's type selects how the value is read and which kind is
// reported, so a new scalar setting needs a member of one of the three types and a row here.
struct Scalar {
    std::string_view name;
    Field field;
};

// In the order they are applied: the general settings, AppName and RunMode
// first (the store's lookups use the run mode, so every later field is
// looked up in the section of the run mode this store sets), then the
// listen, web and log settings, sessions last.
const Scalar kScalars[] = {
    {"AppName", &FrameworkSettings::AppName},
    {"RunMode", &FrameworkSettings::RunMode},
    {"RouterCaseSensitive", &FrameworkSettings::RouterCaseSensitive},
    {"ServerName", &FrameworkSettings::ServerName},
    {"RecoverPanic", &FrameworkSettings::RecoverPanic},
    {"CopyRequestBody", &FrameworkSettings::CopyRequestBody},
    {"EnableGzip", &FrameworkSettings::EnableGzip},
    {"MaxMemory", &FrameworkSettings::MaxMemory},
    {"EnableErrorsShow", &FrameworkSettings::EnableErrorsShow},
    {"EnableErrorsRender", &FrameworkSettings::EnableErrorsRender},

    {"Graceful", &FrameworkSettings::Graceful},
    {"ServerTimeOut", &FrameworkSettings::ServerTimeOut},
    {"ListenTCP4", &FrameworkSettings::ListenTCP4},
    {"EnableHTTP", &FrameworkSettings::EnableHTTP},
    {"HTTPAddr", &FrameworkSettings::HTTPAddr},
    {"HTTPPort", &FrameworkSettings::HTTPPort},
    {"EnableHTTPS", &FrameworkSettings::EnableHTTPS},
    {"EnableMutualHTTPS", &FrameworkSettings::EnableMutualHTTPS},
    {"HTTPSAddr", &FrameworkSettings::HTTPSAddr},
    {"HTTPSPort", &FrameworkSettings::HTTPSPort},
    {"HTTPSCertFile", &FrameworkSettings::HTTPSCertFile},
    {"HTTPSKeyFile", &FrameworkSettings::HTTPSKeyFile},
    {"TrustCaFile", &FrameworkSettings::TrustCaFile},
    {"EnableAdmin", &FrameworkSettings::EnableAdmin},
    {"AdminAddr", &FrameworkSettings::AdminAddr},
    {"AdminPort", &FrameworkSettings::AdminPort},
    {"EnableFcgi", &FrameworkSettings::EnableFcgi},
    {"EnableStdIo", &FrameworkSettings::EnableStdIo},

    {"AutoRender", &FrameworkSettings::AutoRender},
    {"EnableDocs", &FrameworkSettings::EnableDocs},
    {"FlashName", &FrameworkSettings::FlashName},
    {"FlashSeparator", &FrameworkSettings::FlashSeparator},
    {"DirectoryIndex", &FrameworkSettings::DirectoryIndex},
    {"TemplateLeft", &FrameworkSettings::TemplateLeft},
    {"TemplateRight", &FrameworkSettings::TemplateRight},
    {"ViewsPath", &FrameworkSettings::ViewsPath},
    {"EnableXSRF", &FrameworkSettings::EnableXSRF},
    {"XSRFKey", &FrameworkSettings::XSRFKey},
    {"XSRFExpire", &FrameworkSettings::XSRFExpire},
    {"EnableStream", &FrameworkSettings::EnableStream},
    {"StreamMaxWatchers", &FrameworkSettings::StreamMaxWatchers},
    {"CorsAllowOrigins", &FrameworkSettings::CorsAllowOrigins},

    {"AccessLogs", &FrameworkSettings::AccessLogs},
    {"AccessLogsFormat", &FrameworkSettings::AccessLogsFormat},
    {"FileLineNum", &FrameworkSettings::FileLineNum},

    {"SessionOn", &FrameworkSettings::SessionOn},
};

// The field's type picks the overload, and with it the store's getter.
void read(const Store& store, std::string_view key, std::string& field) { field = store.Get(key, field); }
void read(const Store& store, std::string_view key, bool& field) { field = store.GetBool(key, field); }
void read(const Store& store, std::string_view key, std::int64_t& field) { field = store.GetInt(key, field); }

}  // namespace

const FrameworkSettings& Framework() { return settingsRecord(); }

// The fallbacks come from a freshly built record, not the live one, so they stay the built-in
// defaults even after a load. The list is built once and not freed, so the reference stays valid.
const std::vector<FrameworkKey>& FrameworkKeys() {
    static const std::vector<FrameworkKey>* const keys = [] {
        const FrameworkSettings defaults;
        auto* made = new std::vector<FrameworkKey>;
        for (const Scalar& scalar : kScalars) {
            std::visit(
                [&](auto member) {
                    const auto& value = defaults.*member;
                    using Value = std::decay_t<decltype(value)>;
                    // The branches must be chosen at compile time: the lambda is instantiated for
                    // all three member types, and std::to_string would not compile for a string.
                    if constexpr (std::is_same_v<Value, bool>) {
                        made->push_back({scalar.name, SettingKind::kBool, value ? "true" : "false"});
                    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                        // For example, MaxMemory's 1 << 26 is listed as "67108864".
                        made->push_back({scalar.name, SettingKind::kInt, std::to_string(value)});
                    } else {
                        made->push_back({scalar.name, SettingKind::kText, value});
                    }
                },
                scalar.field);
        }
        return made;
    }();
    return *keys;
}

// This is the same object Framework() returns, so references taken there see the changes made
// through this one.
FrameworkSettings& MutableFramework() { return settingsRecord(); }

// Values build on the present record, not on the defaults: after a second load, a key missing from
// the new store keeps what the first load gave it.
void ApplyFrameworkSettings(const Store& store) {
    FrameworkSettings& s = settingsRecord();
    for (const Scalar& scalar : kScalars) {
        std::visit([&](auto member) { read(store, scalar.name, s.*member); }, scalar.field);
    }

    // Must follow the loop, whose RunMode row would otherwise overwrite the environment's value
    // with the store's. An empty variable counts as unset.
    if (const char* mode = std::getenv(kRunModeEnv); mode != nullptr && mode[0] != '\0') s.RunMode = mode;

    // A non-empty value replaces the whole list instead of adding to it, so the default "/static"
    // entry is gone unless the value names it again.
    if (const std::string value = store.Get("StaticDir"); !value.empty()) s.StaticDir = parseStaticDir(value);
    if (const std::string value = store.Get("StaticExtensionsToGzip"); !value.empty()) {
        s.StaticExtensionsToGzip = parseExtensions(value);
    }
    // The guard tests the text, not the parsed result: a value of just "console" has no comma,
    // yields no entry and leaves the list empty.
    if (const std::string value = store.Get("LogOutputs"); !value.empty()) s.LogOutputs = parseLogOutputs(value);
}

}  // namespace settings
