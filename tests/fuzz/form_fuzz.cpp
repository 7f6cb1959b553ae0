// Request input on arbitrary bytes: the urlencoded pair parser, the body
// preparation with multipart parsing (text fields, file parts spilled to
// temporary files under a small memory budget) and the accessors that read
// the merged form, GetArray above all. The input is a flag byte, the query up
// to the first line feed, the Content-Type up to the next, then the body.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "middlewares/input_adapter.hpp"
#include "settings/framework.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "web/context.hpp"
#include "web/form.hpp"

namespace {

void percentEncode(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += base::kHexLower[byte >> 4];
        out += base::kHexLower[byte & 0xF];
    }
}

// Writing the parsed pairs out fully escaped and parsing them again must
// give the same form.
void checkUrlencodedRoundTrip(std::string_view text) {
    web::FormValues form;
    web::AddUrlencodedPairs(text, form);
    std::string again_text;
    for (const auto& [key, values] : form) {
        fuzz::Check(!values.empty(), "a key without values");
        for (const std::string& value : values) {
            if (!again_text.empty()) again_text += '&';
            percentEncode(again_text, key);
            again_text += '=';
            percentEncode(again_text, value);
        }
    }
    web::FormValues again;
    web::AddUrlencodedPairs(again_text, again);
    fuzz::Check(again == form, "urlencoded pairs do not survive being written out again");
}

void checkAccessors(web::Context& ctx) {
    const middlewares::InputAccessors input(ctx);
    const web::FormValues& form = ctx.input.form;
    std::size_t value_count = 0;
    for (const auto& entry : form) value_count += entry.second.size();
    for (const auto& [key, values] : form) {
        fuzz::Check(input.GetQuery(key) == values.front(), "GetQuery is not the first value");
        const std::size_t open = key.find('[');
        if (open == std::string::npos) continue;
        const std::vector<std::string> list = input.GetArray(std::string_view(key).substr(0, open));
        // Positions go no further than the number of values or a small free allowance.
        fuzz::Check(list.size() <= 2 * value_count + 1025, "GetArray grew past its bound");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes bytes(data, size);
    const std::uint8_t flags = bytes.Byte();
    const std::string_view query = bytes.Until('\n');
    const std::string_view content_type = bytes.Until('\n');
    const std::string_view body = bytes.rest();

    checkUrlencodedRoundTrip(body);
    checkUrlencodedRoundTrip(query);

    settings::FrameworkSettings& framework = settings::MutableFramework();
    framework.CopyRequestBody = (flags & 1) != 0;
    framework.MaxMemory = (flags & 2) != 0 ? 48 : 1 << 20;
    static constexpr std::string_view kMethods[] = {"POST", "PUT", "PATCH", "DELETE"};

    static web::Context ctx;  // reused, as pooled contexts are
    ctx.Reset();
    web::Request& req = ctx.request;
    req.method = kMethods[(flags >> 2) & 3];
    req.path = "/probe";
    req.raw_path = "/probe";
    req.raw_query = query;
    req.has_query = !query.empty();
    req.target = "/probe?" + std::string(query);
    req.headers.assign({web::Field{"Content-Type", std::string(content_type)}});
    if ((flags & 16) != 0) req.headers.push_back(web::Field{"Content-Encoding", "gzip"});
    req.header_count = req.headers.size();
    req.body = body;
    req.body_truncated = (flags & 32) != 0;

    web::PrepareInput(ctx);
    checkAccessors(ctx);
    const std::vector<std::string> files = ctx.input.temp_files;
    web::CleanupInput(ctx);
    for (const std::string& path : files) {
        struct stat info {};
        fuzz::Check(::stat(path.c_str(), &info) != 0, "a temporary file outlived its request");
    }
    return 0;
}
