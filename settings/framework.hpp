// The web layer's process-wide settings record. Built with defaults before any
// configuration file is read, overwritten field by field by each successful
// load, and only read once serving starts (no lock: nothing writes it later).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace settings {

inline constexpr const char* kFrameworkName = "quorvane-web";
inline constexpr const char* kFrameworkVersion = "1.0.0";

struct StaticPrefix {
    std::string prefix;     // begins with "/", e.g. "/static"
    std::string directory;  // relative to the working directory, or absolute
    bool operator==(const StaticPrefix&) const = default;
};

struct LogOutput {
    std::string name;      // sink kind, e.g. "console"
    std::string settings;  // JSON text handed to the sink
    bool operator==(const LogOutput&) const = default;
};

struct FrameworkSettings {
    // general
    std::string AppName = kFrameworkName;
    std::string RunMode = "dev";
    bool RouterCaseSensitive = true;
    std::string ServerName = std::string(kFrameworkName) + ":" + kFrameworkVersion;
    bool RecoverPanic = true;
    bool CopyRequestBody = false;
    bool EnableGzip = false;
    std::int64_t MaxMemory = 1 << 26;
    bool EnableErrorsShow = true;
    bool EnableErrorsRender = true;

    // listen
    bool Graceful = false;
    std::int64_t ServerTimeOut = 0;
    bool ListenTCP4 = false;
    bool EnableHTTP = true;
    std::string HTTPAddr;
    std::int64_t HTTPPort = 8080;
    bool EnableHTTPS = false;
    bool EnableMutualHTTPS = false;
    std::string HTTPSAddr;
    std::int64_t HTTPSPort = 10443;
    std::string HTTPSCertFile;
    std::string HTTPSKeyFile;
    std::string TrustCaFile;
    bool EnableAdmin = false;
    std::string AdminAddr;
    std::int64_t AdminPort = 8088;
    bool EnableFcgi = false;
    bool EnableStdIo = false;

    // web
    bool AutoRender = true;
    bool EnableDocs = false;
    std::string FlashName = "QUORVANE_FLASH";
    std::string FlashSeparator = "QUORVANEFLASH";
    bool DirectoryIndex = false;
    std::vector<StaticPrefix> StaticDir = {{"/static", "static"}};
    std::vector<std::string> StaticExtensionsToGzip = {".css", ".js"};
    std::string TemplateLeft = "{{";
    std::string TemplateRight = "}}";
    std::string ViewsPath = "views";
    bool EnableXSRF = false;
    std::string XSRFKey;
    std::int64_t XSRFExpire = 0;
    // GET /v1/stream: the counter as Server-Sent Events (web/event_stream.hpp).
    bool EnableStream = false;
    std::int64_t StreamMaxWatchers = 10000;
    // Comma-separated origins, each matched exactly, that browsers may call
    // the API and the stream from (web/cors.hpp); empty: no CORS headers.
    std::string CorsAllowOrigins;

    // session (out of scope; parsed and ignored)
    bool SessionOn = false;

    // log
    bool AccessLogs = false;
    std::string AccessLogsFormat = "APACHE_FORMAT";
    bool FileLineNum = true;
    std::vector<LogOutput> LogOutputs = {{"console", ""}};
};

// The scalar settings by the key an operator writes, in the order a load
// applies them, with the type a value must have and the default it keeps
// otherwise ("true"/"false", a decimal, or the text).
enum class SettingKind { kText, kBool, kInt };
struct FrameworkKey {
    std::string_view name;
    SettingKind kind;
    std::string fallback;
};
const std::vector<FrameworkKey>& FrameworkKeys();

// Set and non-empty, it replaces the run mode a configuration file gives.
inline constexpr const char* kRunModeEnv = "QUORVANE_RUNMODE";

class Store;

// Start-up only: overwrites the process-wide settings from `store`. Each
// field is looked up under its own name (any letter case) with its current
// value as the default, so absent, empty or invalid values change nothing.
// Fields after RunMode are looked up with the run mode the store itself sets;
// the environment's run mode is applied only after all lookups.
void ApplyFrameworkSettings(const Store& store);

// Read access for everyone once serving starts.
const FrameworkSettings& Framework();
// Start-up code only (configuration loads and tests); never called once serving starts.
FrameworkSettings& MutableFramework();

}  // namespace settings
