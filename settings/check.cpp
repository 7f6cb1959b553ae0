/*
 * Checks configuration files by really loading them, and gathers what it notices as findings
 * instead of printing or stopping. CheckConfigFiles takes the files in order: a Recorder observes
 * each read and keeps its key lines, then a Checker judges those lines one by one against the
 * table of known keys. After the last file the Checker turns to the loaded store and settings, for
 * values that depend on one another or on the run mode. Each load replaces the process-wide store,
 * so that last step must follow the final load and sees that file's values alone.
 */
#include "settings/check.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/text.hpp"
#include "settings/config.hpp"
#include "settings/framework.hpp"
#include "settings/ini.hpp"
#include "settings/log_access.hpp"
#include "settings/store.hpp"

namespace settings {

namespace {

// Picks the test Checker::value runs on a stored value. Some kinds have no test there: kText takes
// anything, and the two Redis kinds wait for Checker::effective.
enum class Kind {
    kText,
    kBool,
    kInt,
    kPort,         // a listen port: 0 to 65535
    kPositive,     // anything but a positive number keeps the default
    kRunMode,      // free text; only "dev" and "prod" mean anything
    kLogOutputs,   // "name,settings;..."
    kRedisAddress, // checked as the service reads it, after loading
    kRedisDb,      // likewise
    kScope,        // rateLimitScope: instance or shared
    kOffBelowZero, // a whole number; a negative one is taken as 0 (off)
    kCorsOrigins,  // CorsAllowOrigins: origins matched byte for byte
};

// One row of the key table. The fallback is only quoted in messages, never parsed or applied, so
// it has to be kept in step by hand with the default really used.
struct KnownKey {
    std::string_view name;      // spelt as the README writes it
    Kind kind;
    std::string_view fallback;  // what applies when a value is ignored
};

// The service's own keys and the few of the web layer's that need more than
// their type checked. A key added to the service goes here too, or the check
// calls it unknown.
constexpr KnownKey kOwnKeys[] = {
    // The service's own keys.
    {"appname", Kind::kText, ""},
    {"runmode", Kind::kRunMode, ""},
    {"redisAddress", Kind::kRedisAddress, ""},
    {"redisPassword", Kind::kText, ""},
    {"redisUsername", Kind::kText, ""},
    {"redisDb", Kind::kRedisDb, ""},
    {"redisPipelining", Kind::kBool, "false"},
    {"redisIdleCheck", Kind::kBool, "false"},
    {"redisCoalesce", Kind::kBool, "false"},
    {"redisCluster", Kind::kBool, "false"},
    {"redisTLS", Kind::kBool, "false"},
    {"redisTLSCAFile", Kind::kText, ""},
    {"redisTLSCertFile", Kind::kText, ""},
    {"redisTLSKeyFile", Kind::kText, ""},
    {"redisTLSServerName", Kind::kText, ""},
    {"redisTLSInsecureSkipVerify", Kind::kBool, "false"},
    {"logRedisFailures", Kind::kBool, "false"},
    {"redisSentinels", Kind::kText, ""},
    {"redisSentinelMaster", Kind::kText, ""},
    {"redisSentinelUsername", Kind::kText, ""},
    {"redisSentinelPassword", Kind::kText, ""},
    {"ioThreads", Kind::kPositive, "one per usable core"},
    {"requestMemoryBudget", Kind::kPositive, "268435456"},
    {"idempotencyRetention", Kind::kOffBelowZero, "0"},
    {"rateLimit", Kind::kOffBelowZero, "0"},
    {"rateLimitBurst", Kind::kPositive, "1"},
    {"rateLimitScope", Kind::kScope, "instance"},
    {"rateLimitDryRun", Kind::kBool, "false"},
    {"trustedProxies", Kind::kText, ""},
    // The web layer's settings that need more than their type checked; its
    // other settings come from its own table (FrameworkKeys).
    {"HTTPPort", Kind::kPort, "8080"},
    {"AdminPort", Kind::kPort, "8088"},
    {"StaticDir", Kind::kText, ""},
    {"StaticExtensionsToGzip", Kind::kText, ""},
    {"LogOutputs", Kind::kLogOutputs, ""},
    {"CorsAllowOrigins", Kind::kCorsOrigins, ""},
    // Read by the web layer only with EnableGzip.
    {"gzipMinLength", Kind::kInt, "20"},
    {"gzipCompressLevel", Kind::kInt, "1"},
    {"includedMethods", Kind::kText, ""},
};

// The web layer's session keys are many and all begin so; none of them does
// anything here, but none is a misspelling either.
constexpr std::string_view kSessionPrefix = "session";

// Every key something in the service reads: the list above, then the web
// layer's scalar settings not in it, each checked by its type.
const std::vector<KnownKey>& knownKeys() {
    // Built on first use and never freed, so the pointers findKnown hands out stay valid for the
    // whole process. The rows hold string views, so the names and fallbacks taken from
    // FrameworkKeys must live as long.
    static const std::vector<KnownKey>* const keys = [] {
        auto* made = new std::vector<KnownKey>(std::begin(kOwnKeys), std::end(kOwnKeys));
        for (const FrameworkKey& key : FrameworkKeys()) {
            const std::string lowered = base::LowerAscii(key.name);
            // Compared without letter case, against the rows added so far as well: a row of
            // kOwnKeys wins over the web layer's row of the same name and keeps its stricter kind.
            const bool listed = std::any_of(made->begin(), made->end(), [&](const KnownKey& known) {
                return base::LowerAscii(known.name) == lowered;
            });
            if (listed) continue;
            const Kind kind = key.kind == SettingKind::kBool  ? Kind::kBool
                              : key.kind == SettingKind::kInt ? Kind::kInt
                                                              : Kind::kText;
            made->push_back({key.name, kind, key.fallback});
        }
        return made;
    }();
    return *keys;
}

// Expects a key already lower-cased, since only the table's side is lowered here. Returns nullptr
// for an unknown key.
const KnownKey* findKnown(std::string_view lowered) {
    for (const KnownKey& known : knownKeys()) {
        if (base::LowerAscii(known.name) == lowered) return &known;
    }
    return nullptr;
}

// Optimal string alignment distance: insertions, deletions, substitutions and
// swaps of two neighbours each cost one.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 are the cost of building a prefix from nothing, hence one extra row and column.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The swap case needs two characters on both sides, or the indexes would run below
            // zero. For "redsi" against "redis" the last cell takes d[3][3] + 1 = 1, where two
            // substitutions would have cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// One key line as the reader met it.
struct SeenLine {
    // All members own their text, because the lines are judged only after the read has ended.
    IniPlace place;
    std::string section;
    std::string key;          // lower-cased
    std::string written_key;  // as written
    std::string written;      // the value as written
    // The value as it goes into the store. The value checks judge this one; written serves to spot
    // an unclosed quote, which is no longer there in stored.
    std::string stored;
};

// Passed to Load as its observer. It only collects; nothing is judged during the read, so the
// Checker can run over the lines afterwards, even when the load failed.
class Recorder : public IniObserver {
public:
    void OnValue(const IniPlace& place, std::string_view section, std::string_view key, std::string_view written,
                 std::string_view stored) override {
        lines.push_back(SeenLine{place, std::string(section), base::LowerAscii(key), std::string(key),
                                 std::string(written), std::string(stored)});
    }
    void OnFailure(const IniPlace& place) override {
        // The first report is kept and later ones are ignored, so a line further out cannot
        // replace the one where the read really stopped.
        if (!failure) failure = place;
    }

    std::vector<SeenLine> lines;
    std::optional<IniPlace> failure;  // the innermost line the read stopped at
};

// Collects findings in the order its calls find them. One Checker serves the whole run: line for
// each key line of a file once that file's load has returned, then either failure, which ends the
// run, or effective after the last file. It keeps a reference to the options, which must outlive
// it.
class Checker {
public:
    explicit Checker(const CheckOptions& options) : options_(options) {}

    // The tests go from the line's form to its meaning: repetition, an open quote, a missing key,
    // an unknown key, then the value by its kind and by any parser given for the key. One line can
    // yield several findings.
    void line(const SeenLine& seen) {
        // A repeat means the same file, section and key; the same key in another section or
        // another file is no repeat, since that is how values are overridden.
        const auto [earlier, first] = seen_at_.try_emplace(std::tuple(seen.place.file, seen.section, seen.key),
                                                           seen.place.line);
        if (!first) {
            warn(seen.place, seen.written_key + " was already set on line " + std::to_string(earlier->second) +
                                 ": this line replaces it");
            earlier->second = seen.place.line;
        }
        // A value that is a lone quote has the same character as its front and its back, so it
        // needs the length test to count as unclosed.
        if (seen.written.size() >= 1 && seen.written.front() == '"' &&
            (seen.written.size() == 1 || seen.written.back() != '"')) {
            warn(seen.place, "the quote that opens the value of " + seen.written_key +
                                 " is never closed: it is dropped and the rest is the value");
        }
        if (seen.key.empty()) {
            warn(seen.place, "a value without a key: nothing reads it");
            return;
        }
        const KnownKey* known = findKnown(seen.key);
        if (known == nullptr) {
            // Asked only after the table lookup, so a session key that is listed would still be
            // checked by its kind. The key is lower-cased, as the prefix is.
            if (seen.key.starts_with(kSessionPrefix)) return;
            const std::string nearest = NearestKnownKey(seen.key);
            std::string text = "unknown key " + base::Quoted(seen.written_key) + ": nothing reads it";
            if (!nearest.empty()) text += "; did you mean " + base::Quoted(nearest) + "?";
            warn(seen.place, text);
            return;
        }
        value(seen, *known);
        // Parsers are looked up by the lower-cased key and run on top of the kind's own test. An
        // empty stored value is skipped, as CheckOptions promises its parsers.
        if (const auto parser = options_.parsers.find(seen.key);
            parser != options_.parsers.end() && !seen.stored.empty()) {
            if (std::string problem = parser->second(seen.stored); !problem.empty()) {
                error(seen.place, problem + ": the service would not start");
            }
        }
    }

    void failure(const std::optional<IniPlace>& place, const std::string& file, const std::string& text) {
        if (place) {
            error(*place, text);
        } else {
            error(IniPlace{file, 0}, text);
        }
    }

    // What the service reads from the last file loaded, with the run-mode rule.
    void effective(const std::string& file, const std::vector<SeenLine>& lines) {
        const Store& store = CurrentStore();
        const std::string address = store.Get("redisAddress");
        // Comes first so that an empty or malformed redisAddress is not reported when Sentinels
        // are set. The database number below is checked either way.
        if (!store.Get("redisSentinels").empty()) {
            // The Sentinels name the primary: redisAddress is not read.
        } else if (address.empty()) {
            error(placeOf(file, lines, "redisaddress"), "redisAddress is " + unsetOrEmpty(lines, "redisaddress") +
                                                            ": every request would fail with "
                                                            "\"dial tcp: missing address\"");
        } else if (base::IsUnixSocketPath(address)) {
            // Whether the socket is there is Redis's business at run time: it
            // may well start after this check.
            if (address.size() > base::kMaxUnixSocketPath) {
                error(placeOf(file, lines, "redisaddress"),
                      "redisAddress = " + base::Quoted(address) + " is longer than a Unix socket path may be (" +
                          std::to_string(base::kMaxUnixSocketPath) + " bytes): every request would fail");
            }
        } else if (const auto split = base::SplitHostPort(address); !split.ok()) {
            error(placeOf(file, lines, "redisaddress"),
                  "redisAddress = " + base::Quoted(address) + " is not host:port: every request would fail");
        } else {
            const auto port = ParseInt(split.value().port);
            // Port 0 is refused here though kPort allows it for listening: a client has to name a
            // real port. "cache:0" and "cache:70000" are both errors, "cache:6379" passes.
            if (!port.ok() || port.value() < 1 || port.value() > 65535) {
                error(placeOf(file, lines, "redisaddress"),
                      "redisAddress = " + base::Quoted(address) + " has no port from 1 to 65535: every request would fail");
            }
        }
        const std::string db = store.Get("redisDb");
        if (db.empty()) {
            error(placeOf(file, lines, "redisdb"),
                  "redisDb is " + unsetOrEmpty(lines, "redisdb") +
                      ": every request would fail with \"ERR value is not an integer or out of range\" (0 is Redis's "
                      "first database)");
        } else if (const auto number = ParseInt(db); !number.ok() || number.value() < 0) {
            error(placeOf(file, lines, "redisdb"),
                  "redisDb = " + base::Quoted(db) + " is not a database number: every request would fail");
        } else if (number.value() != 0 && store.GetBool("redisCluster", false)) {
            error(placeOf(file, lines, "redisdb"),
                  "redisDb = " + base::Quoted(db) + " with redisCluster on: a Redis Cluster has database 0 only, "
                  "so the service would not start");
        }
        // The checks from here on come from the caller. A std::function left unset tests false,
        // and its check is skipped.
        if (options_.redis_sentinel) {
            if (std::string problem = options_.redis_sentinel(store); !problem.empty()) {
                // placeOf compares with lower-cased keys, so the names are spelt that way here.
                // With no Sentinels listed, the finding is pinned to the master name instead.
                const char* key = store.Get("redisSentinels").empty() ? "redissentinelmaster" : "redissentinels";
                error(placeOf(file, lines, key), problem + ": the service would not start");
            }
        }
        if (options_.redis_tls && store.GetBool("redisTLS", false)) {
            if (std::string problem = options_.redis_tls(store); !problem.empty()) {
                error(placeOf(file, lines, "redistls"), "redisTLS: " + problem + ": every request would fail");
            }
            // Nested under redisTLS because the setting matters only when TLS is in use. It is a
            // warning beside any error above, not instead of it.
            if (store.GetBool("redisTLSInsecureSkipVerify", false)) {
                warn(placeOf(file, lines, "redistlsinsecureskipverify"),
                     "redisTLSInsecureSkipVerify is on: the Redis server's certificate is not verified");
            }
        }
        if (options_.https && Framework().EnableHTTPS) {
            if (std::string problem = options_.https(Framework()); !problem.empty()) {
                error(placeOf(file, lines, "enablehttps"), "EnableHTTPS: " + problem + ": the service would not start");
            }
        }
        if (options_.log_file) {
            // The path is derived from appname, which is why the finding points at that key's
            // line.
            const std::string path = LogFilePath(store.Get("appname"));
            if (std::string problem = options_.log_file(path); !problem.empty()) {
                warn(placeOf(file, lines, "appname"),
                     "the log file " + path + " " + problem + ": the service would serve without it");
            }
        }
        // The store's own value is tested, not Framework().RunMode, because the latter holds a
        // mode even when the file gives none; the message shows which one that is.
        if (store.Get("runmode").empty()) {
            warn(placeOf(file, lines, "runmode"),
                 "runmode is " + unsetOrEmpty(lines, "runmode") + ": the web layer runs in mode " +
                     base::Quoted(Framework().RunMode) + " and nothing is logged to the console");
        }
    }

    std::vector<Finding> findings;

private:
    void warn(const IniPlace& place, std::string text) {
        findings.push_back({Severity::kWarning, place.file, place.line, std::move(text)});
    }
    void error(const IniPlace& place, std::string text) {
        findings.push_back({Severity::kError, place.file, place.line, std::move(text)});
    }

    // Judges the stored value by the key's kind. Errors and warnings follow the split described in
    // the header. An empty value is reported only for the boolean and number kinds, and only in
    // the default section.
    void value(const SeenLine& seen, const KnownKey& known) {
        const std::string& v = seen.stored;
        const std::string shown = seen.written_key + " = " + base::Quoted(v);
        // An empty value in a run mode's own section is how that section
        // defers to the default one; only the default section's means "unset".
        const bool empty_means_default = v.empty() && seen.section == "default";
        switch (known.kind) {
            case Kind::kBool:
                if (empty_means_default) {
                    warn(seen.place, seen.written_key + " is empty: it is ignored (the default is " +
                                         std::string(known.fallback) + ")");
                } else if (!v.empty() && !ParseBool(v).ok()) {
                    error(seen.place, shown + " is not a boolean word (true, false, on, off, yes, no, 1, 0): "
                                              "it is ignored (the default is " + std::string(known.fallback) + ")");
                }
                return;
            // The number kinds share the empty test and the parse, and differ only in range. For
            // example "-5" is a warning for rateLimit and for rateLimitBurst, an error for
            // HTTPPort, and fine for a plain kInt.
            case Kind::kInt:
            case Kind::kPort:
            case Kind::kPositive:
            case Kind::kOffBelowZero: {
                if (v.empty()) {
                    if (empty_means_default) {
                        warn(seen.place, seen.written_key + " is empty: it is ignored (the default is " +
                                             std::string(known.fallback) + ")");
                    }
                    // Returns for every empty value, reported or not, so that an empty one in a
                    // run mode's section never reaches ParseInt and its "not a whole number"
                    // error.
                    return;
                }
                const auto number = ParseInt(v);
                if (!number.ok()) {
                    error(seen.place, shown + " is not a whole number: it is ignored (the default is " +
                                          std::string(known.fallback) + ")");
                } else if (known.kind == Kind::kPort && (number.value() < 0 || number.value() > 65535)) {
                    error(seen.place, shown + " is not a port from 0 to 65535: listening would fail");
                } else if (known.kind == Kind::kPositive && number.value() <= 0) {
                    warn(seen.place, shown + " is not a positive number: it is ignored (the default is " +
                                         std::string(known.fallback) + ")");
                } else if (known.kind == Kind::kOffBelowZero && number.value() < 0) {
                    warn(seen.place, shown + " is negative: it is ignored (the default is " +
                                         std::string(known.fallback) + ", off)");
                }
                return;
            }
            case Kind::kRunMode:
                if (!v.empty() && v != "dev" && v != "prod") {
                    warn(seen.place, shown + " is neither \"dev\" nor \"prod\" (letter case counts): neither "
                                             "mode's behaviour applies");
                }
                return;
            case Kind::kLogOutputs:
                logOutputs(seen);
                return;
            case Kind::kCorsOrigins:
                corsOrigins(seen);
                return;
            case Kind::kScope:
                if (!v.empty() && v != "instance" && v != "shared") {
                    error(seen.place, shown + " is neither \"instance\" nor \"shared\": the service would not start");
                }
                return;
            // Nothing to say about one line alone: the address and database number depend on the
            // section in force and on other keys, which effective looks at once the file is
            // loaded.
            case Kind::kText:
            case Kind::kRedisAddress:
            case Kind::kRedisDb:
                return;
        }
    }

    // Splits the value at each ";" and every entry at its first comma, so later commas belong to
    // the settings. "x,1;;y" gives "x,1", an empty entry that is skipped, and "y", which is
    // reported for having no comma.
    void logOutputs(const SeenLine& seen) {
        std::string_view rest = seen.stored;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string_view entry = rest.substr(0, end);
            // Without a further ";" the whole rest is dropped, which ends the loop; adding 1 to
            // npos would wrap round to 0 and never advance.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (entry.empty()) continue;
            const auto comma = entry.find(',');
            if (comma == std::string_view::npos) {
                warn(seen.place, "LogOutputs entry " + base::Quoted(entry) + " has no \",\" before its settings: it is ignored");
                continue;
            }
            const std::string_view name = entry.substr(0, comma);
            // Tested before the known kinds, so the name "file" gets this warning even if the
            // caller lists it as a kind. Names are compared exactly, spaces and letter case
            // included.
            if (name == "file") {
                warn(seen.place, "LogOutputs: a sink named \"file\" takes the name of the log file's own sink, "
                                 "so the log file is not written");
            } else if (std::find(options_.sink_kinds.begin(), options_.sink_kinds.end(), name) ==
                       options_.sink_kinds.end()) {
                std::string known;
                for (const std::string& kind : options_.sink_kinds) known += (known.empty() ? "" : ", ") + kind;
                warn(seen.place, "LogOutputs: no sink kind is called " + base::Quoted(name) + " (known: " + known +
                                     "): it is left out, with a line on standard error at start");
            }
        }
    }

    // Origins are compared byte for byte with what browsers send, which is
    // never "*" and never ends in "/": such an entry lets no page in.
    void corsOrigins(const SeenLine& seen) {
        std::string_view rest = seen.stored;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            // Blanks around an entry are cut before the tests, so in "a, *, b/" the second and
            // third entries are reported. Empty entries pass without a word.
            const std::string_view entry = base::TrimSpaceTab(rest.substr(0, comma));
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            if (entry == "*") {
                warn(seen.place, "CorsAllowOrigins entry \"*\" never matches: origins are listed one by one, and no "
                                 "browser sends \"*\" as its origin");
            } else if (entry.ends_with('/')) {
                warn(seen.place, "CorsAllowOrigins entry " + base::Quoted(entry) +
                                     " never matches: a browser's origin has no path, not even \"/\"");
            }
        }
    }

    // The line the service reads `key` from: in the run mode's own section
    // when it holds a non-empty value there, else in the default section;
    // the file as a whole when neither has the key.
    IniPlace placeOf(const std::string& file, const std::vector<SeenLine>& lines, std::string_view key) const {
        // The section names are compared with the lower-cased run mode, so RunMode must already
        // come from this file's load.
        const std::string mode = base::LowerAscii(Framework().RunMode);
        std::optional<IniPlace> in_mode;
        std::optional<IniPlace> in_default;
        for (const SeenLine& seen : lines) {
            if (seen.key != key) continue;
            if (seen.section == mode && !seen.stored.empty()) in_mode = seen.place;
            if (seen.section == "default") in_default = seen.place;
        }
        if (in_mode) return *in_mode;
        if (in_default) return *in_default;
        return IniPlace{file, 0};
    }

    // Chooses the word for a message about a value already found empty in the store: a line with
    // the key in any section then means it was written but left empty. It does not look at the
    // value itself.
    static std::string unsetOrEmpty(const std::vector<SeenLine>& lines, std::string_view key) {
        for (const SeenLine& seen : lines) {
            if (seen.key == key) return "empty";
        }
        return "not set";
    }

    const CheckOptions& options_;
    // The line that last set each key, by file, section and lower-cased key; written by line
    // alone.
    std::map<std::tuple<std::string, std::string, std::string>, int> seen_at_;
};

}  // namespace

// Measures the key against every known one and keeps the smallest distance. Only a strictly
// smaller one replaces the best, so on a tie the key earlier in the table is suggested.
std::string NearestKnownKey(const std::string& key) {
    const std::string lowered = base::LowerAscii(key);
    std::string_view best;
    std::size_t best_distance = 0;
    for (const KnownKey& known : knownKeys()) {
        const std::size_t distance = editDistance(lowered, base::LowerAscii(known.name));
        if (best.empty() || distance < best_distance) {
            best = known.name;
            best_distance = distance;
        }
    }
    // Near enough to be a slip of the fingers, and not most of the word.
    const std::size_t allowed = lowered.size() >= 10 ? 3 : 2;
    // Distance 0 means the key is known already, so there is nothing to suggest. The doubled
    // distance stops short keys from matching almost anything: two edits are refused for a key of
    // 4 letters (4 >= 4) but allowed for one of 5 (4 < 5). "redisdv" is one edit off and gives
    // "redisDb".
    if (best.empty() || best_distance == 0 || best_distance > allowed || best_distance * 2 >= lowered.size()) {
        return "";
    }
    return std::string(best);
}

std::vector<Finding> CheckConfigFiles(const std::vector<std::string>& files, const CheckOptions& options) {
    Checker checker(options);
    std::vector<SeenLine> last;
    for (const std::string& file : files) {
        // Load would refuse the file with the same text; asking first lets the finding go out with
        // an empty place, so it is printed without a file prefix.
        if (!ConfigPresent(file)) {
            checker.failure(IniPlace{"", 0}, "", "the target config file: " + file + " don't exist");
            return checker.findings;
        }
        Recorder recorder;
        const base::Status loaded = Load(file, &recorder);
        // Runs before the load's result is looked at, so the lines read ahead of a failure still
        // get their findings.
        for (const SeenLine& seen : recorder.lines) checker.line(seen);
        if (!loaded.ok()) {
            checker.failure(recorder.failure, file, loaded.error().text);
            return checker.findings;
        }
        // Only the latest file's lines are kept, to match the store, which that file's load has
        // replaced. With several files, effective can therefore point only into the last.
        last = std::move(recorder.lines);
    }
    if (!files.empty()) checker.effective(files.back(), last);
    return checker.findings;
}

// A line number is printed only together with a file, and only above 0, since 0 stands for the
// file as a whole.
std::string FormatFinding(const Finding& finding) {
    std::string line;
    if (!finding.file.empty()) {
        line = finding.file;
        if (finding.line > 0) line.append(":").append(std::to_string(finding.line));
        line += ": ";
    }
    line += finding.severity == Severity::kError ? "error: " : "warning: ";
    line += finding.text;
    return line;
}

}  // namespace settings
