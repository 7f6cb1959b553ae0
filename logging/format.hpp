// Text forming for the logger and its sinks: the printf-like message format,
// default text forms of arguments and JSON string escaping, plus the write of
// the logger's own complaints. Plain functions that append to a caller's
// buffer; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging {

// The message text: with no arguments the message as it is; when it holds "%"
// but not "%%", the message used as a format; otherwise the message followed
// by one " %v" per argument, used as a format.
void AppendMessage(std::string& out, std::string_view message, const Arg* args, std::size_t count);

// printf-like formatting: verbs v s d f F e E g G q x X o b c t and "%%", with
// flags "+- #0", width and precision (also "*"). Failures show in the text
// ("%!d(MISSING)", "%!d(string=x)", "%!(EXTRA int=1)", "%!(NOVERB)") and never
// stop the formatting.
void AppendFormat(std::string& out, std::string_view format, const Arg* args, std::size_t count);

// The argument in its default form: integers in decimal, floats in the
// shortest form that reads back exactly, texts as they are.
void AppendDefault(std::string& out, const Arg& arg);

// JSON string body; with `strict`, bytes that are not UTF-8 become U+FFFD so
// the output is always valid JSON, otherwise they pass through unchanged.
void AppendJsonEscaped(std::string& out, std::string_view text, bool strict);

// Writes `text` to standard error in one call (retrying partial writes); the
// logger's own complaints go there and must never fail the caller.
void WriteToStderr(std::string_view text);

}  // namespace logging
