#pragma once

// Escaping of outside text (camera labels, watermark owners, file paths) for FFmpeg filter
// graphs. A filter graph is read in three passes, and each pass has its own escaping:
//
//   1. the graph parser splits the description at [ ] , ; and removes one level of single
//      quotes and backslashes;
//   2. the filter's option parser splits the option string at : and again removes one level of
//      single quotes and backslashes;
//   3. drawtext expands its text: a backslash escapes the next character and % starts an
//      expansion such as %{pts}.
//
// The helpers below undo exactly these passes, so that the text reaches the filter unchanged
// and nothing in it can end an option, a filter or the graph.

#include <string>
#include <string_view>

namespace velkora {

// Pass 3: drawtext text expansion (backslash and percent sign).
std::string drawtext_text_escape(std::string_view text);

// Pass 2: one option value of a filter (backslash, apostrophe, colon, and white space at
// either end, which the option parser would otherwise drop). NUL characters cannot be carried
// by a command-line argument and are left out.
std::string filter_option_escape(std::string_view value);

// Pass 1, for text placed between single quotes of a graph description: every apostrophe
// closes the quotes, adds an escaped apostrophe and opens them again.
std::string filter_graph_quote_escape(std::string_view quoted);

// An option value (such as a font file path) to be placed between single quotes of a graph
// description: `fontfile='` + quoted_filter_value(path) + `'`.
std::string quoted_filter_value(std::string_view value);

// A drawtext text to be placed between single quotes of a graph description:
// `text='` + quoted_drawtext_text(label) + `'` draws the label exactly as written.
std::string quoted_drawtext_text(std::string_view text);

}  // namespace velkora
