/*
 * Decides whether and how an answer is compressed. A start hook fills one process-wide settings
 * object, which requests then read without a lock, so loading must finish before serving begins.
 * For each request the context's switch and the method list are checked first, and only then is
 * Accept-Encoding parsed for the preferred coding. The minimum length and level are only stored
 * here and play no part in that choice.
 */
#include "web/compress.hpp"

#include <charconv>
#include <cstddef>
#include <system_error>

#include "base/text.hpp"
#include "settings/framework.hpp"
#include "settings/store.hpp"

namespace web {
namespace {

// The object is never deleted, so references to it stay valid even while the process is exiting.
CompressionSettings& mutableCompression() {
    // Written by the start hook before serving, read-only afterwards.
    static CompressionSettings* const compression = new CompressionSettings();
    return *compression;
}

// A plain decimal number: optional sign, digits with at most one dot (at least
// one digit), optional exponent. Anything else, "inf" and "nan" included,
// reads as 0, which the caller treats as "skip this entry".
double qValue(std::string_view text) {
    std::string cleaned;  // the value with every "q=" taken out; short enough to stay inline
    for (std::size_t i = 0; i < text.size();) {
        // At the last character substr yields a single byte, which cannot match, so nothing is
        // read past the end.
        if (text.substr(i, 2) == "q=") {
            i += 2;
        } else {
            cleaned.push_back(text[i++]);
        }
    }
    std::string_view number = cleaned;
    std::size_t i = 0;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    const std::size_t mantissa_start = i;
    std::size_t digits = 0;
    bool dot = false;
    for (; i < number.size(); ++i) {
        if (number[i] >= '0' && number[i] <= '9') {
            ++digits;
        } else if (number[i] == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    // Also catches empty text, which makes reading number[0] at the end valid.
    if (digits == 0) return 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) ++exponent_digits;
        if (exponent_digits == 0) return 0;
    }
    // Leftover characters make the number unreadable: "1.2.3" stops at the second dot and gives 0.
    if (i != number.size()) return 0;
    // from_chars takes no leading "+"; the sign is applied here instead.
    double value = 0;
    const char* begin = number.data() + mantissa_start;
    const auto [end, ec] = std::from_chars(begin, number.data() + number.size(), value);
    if (end != number.data() + number.size()) return 0;
    if (ec == std::errc::result_out_of_range) return 0;  // too large or too small to read: unreadable
    // A negative result passes the caller's zero test but never exceeds its starting best of 0, so
    // such an entry is not chosen.
    return number[0] == '-' ? -value : value;
}

}  // namespace

void LoadCompressionSettings() {
    CompressionSettings& compression = mutableCompression();
    // Starts from the defaults, so a missing or out-of-range setting leaves its own default in
    // place without affecting the others.
    compression = CompressionSettings{};
    if (!settings::Framework().EnableGzip) return;
    const settings::Store& store = settings::CurrentStore();
    if (const auto min_length = store.GetInt("gzipMinLength"); min_length.ok() && min_length.value() >= 0) {
        compression.min_length = min_length.value();
    }
    if (const auto level = store.GetInt("gzipCompressLevel");
        level.ok() && level.value() >= 0 && level.value() <= 9) {
        compression.level = static_cast<int>(level.value());
    }
    std::vector<std::string> methods = store.GetList("includedMethods");
    if (!methods.empty()) {
        for (std::string& method : methods) {
            for (char& c : method) {
                // ChooseCodingFor compares methods byte for byte, so "post" in the configuration
                // must become "POST" to match.
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
        }
        compression.included_methods = std::move(methods);
    }
}

const CompressionSettings& Compression() { return mutableCompression(); }

// The highest q wins and a tie keeps the earlier entry: "gzip;q=0.5, deflate;q=0.8" gives deflate,
// while equal values give gzip. If nothing qualifies, the answer stays uncompressed.
Coding ChooseCoding(std::string_view accept_encoding) {
    Coding best = Coding::kNone;
    double best_q = 0;
    while (!accept_encoding.empty()) {
        const std::size_t comma = accept_encoding.find(',');
        const std::string_view entry = base::TrimSpace(accept_encoding.substr(0, comma));
        // Advances before any `continue` below, so a skipped entry cannot stall the loop.
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
        if (entry.empty()) continue;

        const std::size_t semicolon = entry.find(';');
        const std::string_view name = entry.substr(0, semicolon);
        Coding coding;
        if (name == "gzip" || name == "*") {
            coding = Coding::kGzip;
        } else if (name == "deflate") {
            coding = Coding::kDeflate;
        } else if (name == "identity") {
            // Identity competes like the others: "identity;q=0.9, gzip;q=0.5" ends with no
            // compression.
            coding = Coding::kNone;
        } else {
            continue;
        }
        // An entry without parameters ends the search at once, whatever was best so far:
        // "gzip;q=0.8, deflate" gives deflate.
        if (semicolon == std::string_view::npos) return coding;
        const std::string_view parameters = entry.substr(semicolon + 1);
        if (parameters.find(';') != std::string_view::npos) continue;
        const double q = qValue(parameters);
        // Zero means either refused by the client or unreadable; both drop the entry.
        if (q == 0) continue;
        if (q > best_q) {
            best_q = q;
            best = coding;
        }
    }
    return best;
}

// An empty Accept-Encoding, or none at all, also yields no coding, because ChooseCoding's loop
// never runs.
Coding ChooseCodingFor(const Context& ctx) {
    if (!ctx.output.enable_gzip) return Coding::kNone;
    bool included = false;
    for (const std::string& method : Compression().included_methods) {
        if (method == ctx.request.method) {
            included = true;
            break;
        }
    }
    if (!included) return Coding::kNone;
    return ChooseCoding(ctx.request.Header("Accept-Encoding"));
}

}  // namespace web
