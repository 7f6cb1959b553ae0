// Entry point. Read top to bottom, this is the start-up order: the web layer
// (default configuration search, console logger, error table), the
// configuration file at the service's fixed path, the Redis pool, the routes,
// logging, then serving. Command-line arguments are ignored.
#include <string>

#include "base/init.hpp"
#include "logging/logger.hpp"
#include "models/cache.hpp"
#include "routers/router.hpp"
#include "settings/store.hpp"
#include "web/app.hpp"

namespace {

void initLog() {
    const std::string appname = settings::CurrentStore().Get("appname");
    const std::string path = "/data/repo/" + appname + "/logs/" + appname + ".log";
    // A log file that cannot be opened leaves only the logger's line on
    // standard error; the service serves on without it.
    (void)logging::AddSink("file", R"({"filename":")" + logging::JsonEscape(path) +
                                       R"(","level":2,"daily":true,"maxdays":10})");
    if (settings::CurrentStore().Get("runmode") != "dev") {
        (void)logging::RemoveSink("console");
    }
    logging::SetFileLine(true, 4);
    logging::SetAsync();
}

}  // namespace

int main() {
    web::Init();
    base::LoadConfig();
    models::InitRedisPool(settings::CurrentStore());
    routers::Init();
    initLog();
    return web::Run();
}
