#include "web/form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "settings/framework.hpp"
#include "web/zlib_codec.hpp"

namespace web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// First value of a header, name matched without regard to case; "" when absent.
std::string_view firstHeader(const Request& req, std::string_view name) {
    const std::size_t live = std::min(req.header_count, req.headers.size());
    for (std::size_t i = 0; i < live; ++i) {
        if (base::EqualsIgnoreCase(req.headers[i].name, name)) return req.headers[i].value;
    }
    return {};
}

std::size_t maxMemory() {
    const std::int64_t configured = settings::Framework().MaxMemory;
    if (configured <= 0) return 0;
    return static_cast<std::uint64_t>(configured) > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(configured);
}

// The server keeps only a bounded prefix of an oversized body. A cut body
// must not feed the form: its last value would be silently wrong.
bool bodyWasCut(const Request& req) { return req.body_truncated; }

// The media type of a Content-Type value: before any parameter, without
// surrounding blanks.
std::string_view mediaType(std::string_view content_type) {
    return base::TrimSpaceTab(content_type.substr(0, content_type.find(';')));
}

bool isUrlencodedFormMethod(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// Walks the "; name=value" parameters after a media type or disposition type.
// Values are tokens or quoted strings (backslash escapes resolved). Calls
// visit(name, value) for each; false when the text is malformed.
template <class Visit>
bool forEachParam(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < text.size() && isBlank(text[i])) ++i;
    };
    for (;;) {
        skipBlanks();
        if (i == text.size()) return true;
        if (text[i] != ';') return false;
        ++i;
        skipBlanks();
        if (i == text.size()) return true;
        const std::size_t name_start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ';' && !isBlank(text[i])) ++i;
        const std::string_view name = text.substr(name_start, i - name_start);
        skipBlanks();
        if (name.empty() || i == text.size() || text[i] != '=') return false;
        ++i;
        skipBlanks();
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < text.size()) {
                    value.push_back(text[i++]);
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return false;
        } else {
            const std::size_t value_start = i;
            while (i < text.size() && text[i] != ';') ++i;
            value = base::TrimSpaceTab(text.substr(value_start, i - value_start));
        }
        visit(name, std::move(value));
    }
}

// Index of the merged form by key, so that adding a value stays constant time
// however many distinct keys a large body carries. Holds positions rather than
// views because the form's strings move when the vector grows.
class FormAppender {
public:
    explicit FormAppender(FormValues& form) : form_(form) {
        if (form_.size() >= kIndexFrom) buildIndex();
    }

    void Add(std::string&& key, std::string&& value) {
        if (index_) {
            const auto found = index_->find(std::string_view(key));
            if (found != index_->end()) {
                form_[*found].second.push_back(std::move(value));
                return;
            }
        } else {
            for (auto& entry : form_) {
                if (entry.first == key) {
                    entry.second.push_back(std::move(value));
                    return;
                }
            }
        }
        form_.emplace_back(std::move(key), std::vector<std::string>{});
        form_.back().second.push_back(std::move(value));
        if (index_) {
            index_->insert(form_.size() - 1);
        } else if (form_.size() >= kIndexFrom) {
            buildIndex();
        }
    }

private:
    // Small forms are searched directly; an index costs allocations.
    static constexpr std::size_t kIndexFrom = 16;

    struct KeyHash {
        using is_transparent = void;
        const FormValues* form;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
        std::size_t operator()(std::size_t at) const { return (*this)(std::string_view((*form)[at].first)); }
    };
    struct KeyEqual {
        using is_transparent = void;
        const FormValues* form;
        std::string_view key(std::size_t at) const { return (*form)[at].first; }
        bool operator()(std::size_t a, std::size_t b) const { return key(a) == key(b); }
        bool operator()(std::string_view a, std::size_t b) const { return a == key(b); }
        bool operator()(std::size_t a, std::string_view b) const { return key(a) == b; }
    };
    using Index = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

    void buildIndex() {
        index_.emplace(form_.size() * 2, KeyHash{&form_}, KeyEqual{&form_});
        for (std::size_t at = 0; at < form_.size(); ++at) index_->insert(at);
    }

    FormValues& form_;
    std::optional<Index> index_;
};

void addPairs(std::string_view text, FormAppender& appender) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of("&;", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view raw_key = piece.substr(0, eq);
        const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        std::string key;
        std::string value;
        if (!DecodeFormComponent(raw_key, key) || !DecodeFormComponent(raw_value, value)) continue;
        appender.Add(std::move(key), std::move(value));
    }
}

// Whether the urlencoded body of this request takes part in the merged form.
bool bodyFeedsUrlencodedForm(const Context& ctx) {
    const Request& req = ctx.request;
    if (req.body.empty() || !isUrlencodedFormMethod(req.method)) return false;
    if (!base::EqualsIgnoreCase(mediaType(firstHeader(req, "Content-Type")), "application/x-www-form-urlencoded")) {
        return false;
    }
    // A copied body is read whole: it is at most MaxMemory bytes.
    return !ctx.input.copied_body.empty() || req.body.size() <= kFormBodyLimit;
}

// How much of a urlencoded body feeds the form.
enum class BodyPairs {
    kAll,         // the body is whole
    kWholePairs,  // the copy kept a prefix: the pairs that arrived whole, not the cut last one
    kNone,        // the server cut the body: nothing of it
};

// The pairs of `body` that end before its last separator: the one after it
// was cut somewhere, so its value would be silently wrong.
std::string_view wholePairs(std::string_view body) {
    const std::size_t last = body.find_last_of("&;");
    return last == std::string_view::npos ? std::string_view() : body.substr(0, last + 1);
}

// The ordinary merged form: urlencoded body pairs first (when the body takes
// part), then the query pairs.
void buildForm(Context& ctx, BodyPairs body) {
    Input& input = ctx.input;
    input.form_built = true;
    input.form.clear();
    const bool with_body = body != BodyPairs::kNone && bodyFeedsUrlencodedForm(ctx);
    if (!with_body && ctx.request.raw_query.empty()) return;
    FormAppender appender(input.form);
    if (with_body) {
        const std::string_view text = ctx.request.body;
        addPairs(body == BodyPairs::kAll ? text : wholePairs(text), appender);
    }
    addPairs(ctx.request.raw_query, appender);
}

// What became of a body copy.
enum class Copy {
    kWhole,      // nothing was cut or lost on the way
    kCut,        // a prefix was kept
    kNoMemory,   // the request budget had no room for it; nothing was copied
};

// Body copy. Keeps at most `limit` bytes of the body (decoded when the body
// is gzip-coded, the decoded size bounded by `limit` as well), puts them in
// place of the body and stores them as the copied body.
Copy copyBody(Context& ctx, std::size_t limit) {
    Request& req = ctx.request;
    const std::size_t kept = std::min(req.body.size(), limit);
    bool whole = kept == req.body.size();
    if (firstHeader(req, "Content-Encoding") == "gzip") {
        std::string decoded;
        const GunzipOutcome outcome = Gunzip(std::string_view(req.body).substr(0, kept), limit, decoded);
        if (outcome == GunzipOutcome::kNotGzip) return Copy::kWhole;  // nothing copied, the body stays as it came
        // The decoded text and its copy. Decoding itself runs within the
        // request's MaxMemory before this check, one request per I/O thread
        // at a time, since it never waits.
        if (!req.memory.Grow(2 * decoded.size())) return Copy::kNoMemory;
        whole = whole && outcome == GunzipOutcome::kComplete;
        req.body = std::move(decoded);
    } else {
        if (!req.memory.Grow(kept)) return Copy::kNoMemory;
        req.body.resize(kept);
    }
    ctx.input.copied_body = req.body;
    return whole ? Copy::kWhole : Copy::kCut;
}

// The boundary of a multipart/form-data Content-Type; nullopt when the media
// type is another one or the boundary is missing or empty.
std::optional<std::string> multipartBoundary(std::string_view content_type) {
    const std::size_t semi = content_type.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    if (!base::EqualsIgnoreCase(base::TrimSpaceTab(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
    std::optional<std::string> boundary;
    const bool parsed = forEachParam(content_type.substr(semi), [&](std::string_view name, std::string value) {
        if (!boundary && base::EqualsIgnoreCase(name, "boundary")) boundary = std::move(value);
    });
    if (!parsed || !boundary || boundary->empty()) return std::nullopt;
    return boundary;
}

// Writes a file part that does not fit the memory budget to a new private
// temporary file. The path is recorded before anything is written so that the
// file is removed when the request ends whatever happens next.
bool spillToTempFile(std::string_view content, std::vector<std::string>& temp_files) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    if (path.back() != '/') path.push_back('/');
    path += "quorvane-upload-XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return false;
    temp_files.push_back(path);
    bool ok = true;
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Reads one line ending in "\n" starting at `pos`; the line excludes the
// line end ("\r\n" or "\n"). False when no line end follows.
bool nextLine(std::string_view body, std::size_t& pos, std::string_view& line) {
    const std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = body.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    return true;
}

struct PartHeaders {
    std::string name;
    bool has_filename = false;
};

// Reads the header block of a part up to and including its empty line.
bool readPartHeaders(std::string_view body, std::size_t& pos, PartHeaders& part) {
    std::string disposition;
    bool in_disposition = false;  // continuation lines extend the header before them
    for (;;) {
        std::string_view line;
        if (!nextLine(body, pos, line)) return false;
        if (line.empty()) break;
        if (isBlank(line.front())) {
            if (in_disposition) {
                disposition.push_back(' ');
                disposition.append(base::TrimSpaceTab(line));
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        in_disposition = base::EqualsIgnoreCase(base::TrimSpaceTab(line.substr(0, colon)), "Content-Disposition") &&
                         disposition.empty();
        if (in_disposition) disposition = base::TrimSpaceTab(line.substr(colon + 1));
    }
    const std::size_t semi = disposition.find(';');
    if (!base::EqualsIgnoreCase(base::TrimSpaceTab(std::string_view(disposition).substr(0, semi)), "form-data")) return true;
    if (semi == std::string::npos) return true;
    std::optional<std::string> name;
    bool has_filename = false;
    const bool parsed =
        forEachParam(std::string_view(disposition).substr(semi), [&](std::string_view param, std::string value) {
            if (base::EqualsIgnoreCase(param, "name")) {
                if (!name) name = std::move(value);
            } else if (base::EqualsIgnoreCase(param, "filename") || base::EqualsIgnoreCase(param, "filename*")) {
                if (!value.empty()) has_filename = true;
            }
        });
    // A disposition that does not parse names nothing: the part is skipped.
    if (parsed && name) {
        part.name = std::move(*name);
        part.has_filename = has_filename;
    }
    return true;
}

// Parses a complete multipart/form-data body. Text fields go to `fields` in
// their order; a file part (one with a file name) is held in memory while it
// fits what remains of `budget`, else it is written to a temporary file.
// False when the body is not complete and well formed, or a limit is passed.
bool parseMultipart(std::string_view body, std::string_view boundary, std::size_t budget, Fields& fields,
                    std::vector<std::string>& temp_files) {
    std::string dash_boundary = "--";
    dash_boundary.append(boundary);

    // Preamble: skip lines up to the first boundary line; its line end sets the
    // line end of every delimiter that follows.
    std::size_t pos = 0;
    std::string_view line_end;
    for (;;) {
        const std::size_t start = pos;
        std::string_view line;
        if (!nextLine(body, pos, line)) {
            // The close delimiter may end the body without a line end.
            const std::string_view rest = body.substr(start);
            return rest.substr(0, dash_boundary.size()) == dash_boundary &&
                   rest.substr(dash_boundary.size(), 2) == "--";
        }
        if (line.substr(0, dash_boundary.size()) != dash_boundary) continue;
        const std::string_view after = line.substr(dash_boundary.size());
        if (after.substr(0, 2) == "--") return true;  // no parts at all
        if (!base::TrimSpaceTab(after).empty()) continue;
        line_end = body[pos - 2] == '\r' ? "\r\n" : "\n";
        break;
    }
    std::string delimiter(line_end);
    delimiter += dash_boundary;

    std::size_t text_total = 0;
    for (;;) {
        PartHeaders part;
        if (!readPartHeaders(body, pos, part)) return false;
        const std::size_t content_start = pos;
        std::size_t search_from = pos;
        bool final_part = false;
        std::size_t content_end = 0;
        for (;;) {
            const std::size_t at = body.find(delimiter, search_from);
            if (at == std::string_view::npos) return false;
            std::size_t after = at + delimiter.size();
            if (body.substr(after, 2) == "--") {
                final_part = true;
                content_end = at;
                break;
            }
            while (after < body.size() && isBlank(body[after])) ++after;
            if (body.substr(after, line_end.size()) == line_end) {
                content_end = at;
                pos = after + line_end.size();
                break;
            }
            if (after >= body.size()) return false;  // cut off inside a delimiter line
            search_from = at + 1;                    // the boundary text inside content
        }
        const std::string_view content = body.substr(content_start, content_end - content_start);
        if (!part.name.empty()) {
            if (part.has_filename) {
                if (content.size() <= budget) {
                    budget -= content.size();  // already in memory as part of the body
                } else if (!spillToTempFile(content, temp_files)) {
                    return false;
                }
            } else {
                text_total += content.size();
                if (text_total > kFormBodyLimit) return false;
                fields.emplace_back(std::move(part.name), std::string(content));
            }
        }
        if (final_part) return true;
    }
}

}  // namespace

const std::vector<std::string>* FindFormValues(const FormValues& form, std::string_view key) {
    for (const auto& entry : form) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

bool DecodeFormComponent(std::string_view text, std::string& out) {
    out.clear();
    if (text.find_first_of("%+") == std::string_view::npos) {
        out.assign(text);
        return true;
    }
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (text.size() - i < 3) return false;
            const int high = base::HexValue(text[i + 1]);
            const int low = base::HexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

void AddUrlencodedPairs(std::string_view text, FormValues& form) {
    FormAppender appender(form);
    addPairs(text, appender);
}

bool PrepareInput(Context& ctx) {
    Request& req = ctx.request;
    const std::string_view content_type = firstHeader(req, "Content-Type");
    const bool multipart = content_type.find("multipart/form-data") != std::string_view::npos;
    const std::size_t budget = maxMemory();

    // A body the server cut gives no values. One the copy cut at MaxMemory
    // still gives the pairs that arrived whole: a "_method=DELETE" at its
    // front must refuse the request, not let it count as a contribution.
    BodyPairs body = bodyWasCut(req) ? BodyPairs::kNone : BodyPairs::kAll;
    if (settings::Framework().CopyRequestBody && !multipart) {
        const Copy copy = copyBody(ctx, budget);
        if (copy == Copy::kNoMemory) return false;
        if (copy == Copy::kCut && body == BodyPairs::kAll) body = BodyPairs::kWholePairs;
    }

    // The form's values and the multipart parts are copies of the body's
    // bytes, never more of them than the body holds.
    const bool parts = multipart && body == BodyPairs::kAll;
    if ((parts || (body != BodyPairs::kNone && bodyFeedsUrlencodedForm(ctx))) && !req.memory.Grow(req.body.size())) {
        return false;
    }
    buildForm(ctx, body);
    if (!parts) return true;
    const std::optional<std::string> boundary = multipartBoundary(content_type);
    if (!boundary) return true;
    Fields fields;
    if (!parseMultipart(req.body, *boundary, budget, fields, ctx.input.temp_files)) return true;
    FormAppender appender(ctx.input.form);
    for (auto& [name, value] : fields) appender.Add(std::move(name), std::move(value));
    ctx.input.multipart_parsed = true;
    return true;
}

void EnsureForm(Context& ctx) {
    if (ctx.input.form_built) return;
    buildForm(ctx, bodyWasCut(ctx.request) ? BodyPairs::kNone : BodyPairs::kAll);
}

void CleanupInput(Context& ctx) {
    for (const std::string& path : ctx.input.temp_files) ::unlink(path.c_str());
    ctx.input.temp_files.clear();
}

}  // namespace web
