// Entry point. Read top to bottom, this is the start-up order: the web layer
// (default configuration search, console logger, error table), the
// configuration file at the service's fixed path, the Redis client (which
// stops the start on a configuration that cannot work), the
// contribution settings (idempotency and limits), the routes,
// logging, then serving (with the administration server when it is on). Command-line arguments are ignored.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "admin/admin.hpp"
#include "base/init.hpp"
#include "controllers/event.hpp"
#include "logging/logger.hpp"
#include "models/cache.hpp"
#include "models/redis_setup.hpp"
#include "routers/router.hpp"
#include "settings/log_access.hpp"
#include "settings/store.hpp"
#include "web/app.hpp"
#include "web/request_id.hpp"

namespace {

// A parent that starts the service with standard input, output or error
// closed leaves that number free, and the next file or socket opened would
// take it: console lines would land in the log file, error lines on a
// client's connection. /dev/null holds the number instead. The lowest free
// number is always the one taken, so going upwards each open fills its own.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

void initLog() {
    const std::string path = settings::LogFilePath(settings::CurrentStore().Get("appname"));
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
    holdStandardDescriptors();
    web::Init();
    base::LoadConfig();
    if (const base::Status redis = models::InitRedisPool(settings::CurrentStore(), controllers::kCounterKey);
        !redis.ok()) {
        logging::Critical("%s", redis.error().text);
        (void)logging::FlushFor(std::chrono::seconds(5));
        return 1;
    }
    // A failure line names the request it failed, as its record does.
    if (models::RedisFailuresLogged()) web::EnableRequestIds();
    controllers::InitContributions(settings::CurrentStore());
    routers::Init();
    initLog();
    for (const std::string& warning : models::RedisStartWarnings()) logging::Warning("%s", warning);
    admin::Install();
    return web::Run();
}
