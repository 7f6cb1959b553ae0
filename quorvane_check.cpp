// The configuration check, `quorvane-check [FILE]`: reads a configuration the
// way the service does and reports, each with its file and line, what the
// service would pass over in silence. Without FILE it checks what the service
// would read when started in the current folder: the default search
// (conf/app.conf, or conf/<QUORVANE_CONF_VARIANT>.app.conf, under the working
// directory, then under this executable's), then the fixed path. Exit status 1
// when there is an error, 0 when there are only warnings or nothing; every
// line goes to standard error, so that under systemd the journal has it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/init.hpp"
#include "logging/logger.hpp"
#include "models/sentinel.hpp"
#include "models/tls.hpp"
#include "settings/check.hpp"
#include "settings/config.hpp"
#include "settings/log_access.hpp"
#include "settings/store.hpp"
#include "web/client_address.hpp"
#include "web/http/tls_server.hpp"

namespace {

constexpr std::string_view kUsage = "usage: quorvane-check [FILE]\n";

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

// The files the service would load when started here, in its order.
std::vector<std::string> defaultFiles(std::string& problem) {
    std::vector<std::string> files;
    const auto found = settings::DefaultSearchPath();
    if (!found.ok()) {
        problem = found.error().text;
        return files;
    }
    if (!found.value().empty()) files.push_back(found.value());
    if (settings::ConfigPresent(base::kConfigPath)) files.push_back(base::kConfigPath);
    if (files.empty()) {
        std::string name = "app.conf";
        if (const char* variant = std::getenv(settings::kConfVariantEnv); variant != nullptr && variant[0] != '\0') {
            name = std::string(variant) + ".app.conf";
        }
        problem = "no configuration file: neither conf/" + name +
                  " under the working directory or this executable's directory nor " + base::kConfigPath +
                  " exists, so the service would listen on port 8080 with no Redis address";
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        const bool asked = argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help");
        std::fwrite(kUsage.data(), 1, kUsage.size(), asked ? stdout : stderr);
        return asked ? 0 : 2;
    }
    if (argc == 2) {
        files.emplace_back(argv[1]);
    } else {
        std::string problem;
        files = defaultFiles(problem);
        if (!problem.empty()) {
            say("error: " + problem);
            return 1;
        }
    }

    settings::CheckOptions options;
    options.sink_kinds = logging::SinkKinds();
    options.parsers["trustedproxies"] = [](std::string_view value) {
        const auto parsed = web::TrustedProxies::Parse(value);
        return parsed.ok() ? std::string() : parsed.error().text;
    };
    options.redis_tls = [](const settings::Store& store) {
        // With Sentinel the first connection made is to a Sentinel.
        const auto sentinel = models::ReadSentinelOptions(store);
        const std::string address = sentinel.ok() && !sentinel.value().sentinels.empty()
                                        ? sentinel.value().sentinels.front()
                                        : store.Get("redisAddress");
        const auto made = models::TlsContext::Make(models::ReadTlsOptions(store), address);
        return made.ok() ? std::string() : made.error().text;
    };
    options.redis_sentinel = [](const settings::Store& store) {
        const auto read = models::ReadSentinelOptions(store);
        return read.ok() ? std::string() : read.error().text;
    };
    options.https = [](const settings::FrameworkSettings& framework) {
        const auto made = web::MakeTlsServerContext(web::HttpsOptions(framework));
        return made.ok() ? std::string() : made.error().text;
    };
    // The log file as the service will open it: as its units' user when
    // this runs as root, who could open anything itself.
    options.log_file = [account = settings::ServiceAccount()](const std::string& path) {
        return settings::LogFileProblem(path, account);
    };
    const std::vector<settings::Finding> findings = settings::CheckConfigFiles(files, options);
    int errors = 0;
    int warnings = 0;
    for (const settings::Finding& finding : findings) {
        say(settings::FormatFinding(finding));
        (finding.severity == settings::Severity::kError ? errors : warnings) += 1;
    }
    std::string checked;
    for (const std::string& file : files) checked += (checked.empty() ? "" : ", ") + file;
    if (errors == 0 && warnings == 0) {
        say(checked + ": ok");
    } else {
        say(checked + ": " + std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
            std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings"));
    }
    return errors > 0 ? 1 : 0;
}
