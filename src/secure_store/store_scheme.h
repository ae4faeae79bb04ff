#pragma once

// The `velkora` scheme: stored downloads served decrypted, with byte ranges, to their owner.

#include <string>
#include <string_view>

#include "shell/dispatcher.h"
#include "shell/uri_scheme.h"

namespace velkora::secure_store {

// The file id of a store URL: "velkora://localhost/<id>", "http://velkora.localhost/<id>",
// "https://velkora.localhost/<id>" or "velkora://<id>", with any '/' around the id and any
// query. Only the leading scheme and host are taken off. Percent escapes are decoded ("+" stays);
// when the decoded bytes are not UTF-8, the id is the text as written.
std::string file_id_from_uri(std::string_view uri);

// Answers a request for a stored download: 200 with the whole content, or 206 with the bytes
// of a single "bytes=" range (a suffix range "-N" is the last N bytes), always as "video/mp4"
// with "Accept-Ranges: bytes" and the body decrypted while it is sent; 416 with
// "Content-Range: bytes */<size>" for a range that starts past its end or past the content.
// Errors carry no headers and no body: 404 (an id that can name no file, or no `.enc`), 403
// (the signed-in user is not the record's owner, or nobody is signed in), 500 (the record or
// the content cannot be read). Safe to call from several threads at once; changes nothing.
UriSchemeResponse serve_encrypted_file(const UriSchemeRequest& request, CommandContext& ctx);

}  // namespace velkora::secure_store
