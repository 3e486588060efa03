// The texts of a mail's parts that the agent writes itself rather than
// leaving to libcurl: quoted strings and file names for the headers, the
// quoted-printable text, and the page with its images named by Content-ID.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wirepost_mime {

// A header parameter or field value in double quotes.
std::string quoted(const std::string& s);

// Quoted-printable (RFC 2045 6.7) of a text part, made here rather than by
// libcurl so that the message's size is known before it goes: the server is
// told it with MAIL FROM. LF and CR LF are the text's line breaks; lines of
// at most 76 characters.
std::string quoted_printable(const std::string& text);

// The filename parameter of a part: a quoted string when the name is
// printable ASCII and short enough to stay within a line; otherwise RFC 2231's
// encoded form, in numbered pieces when long, so that folding keeps every line
// within 78 characters.
std::string filename_parameter(const std::string& name);

// A name as a relative URI (RFC 3986), ASCII and safe in a header.
std::string uri_escaped(const std::string& name);

// Image names and their Content-IDs, looked up by a part of the page's text.
struct text_hash : std::hash<std::string_view> {
    using is_transparent = void;
};
using image_cids = std::unordered_map<std::string, std::string, text_hash, std::equal_to<>>;

// The page with each SRC and BACKGROUND attribute that names one of the
// images replaced by that image's cid: URL.
std::string with_cid_references(const std::string& page, const image_cids& cids);

}  // namespace wirepost_mime
