/*
 * Plays the tenant's side of a sign-in inside the test process. A test registers a code with its
 * verifier, the token handler trades that pair for an access token, and the user-info handler then
 * accepts that token. Grants, live tokens and the records of forms and answers share one mutex,
 * because the HTTP server may run handlers on its own threads while the test reads the records. A
 * grant is removed by a successful trade, so the same code fails the second time unless it is
 * issued again.
 */
#include "support/auth0_stand_in.h"

#include <algorithm>
#include <optional>

#include "common/text_codec.h"

namespace velkora::testing {
namespace {

// Browsers write the digits of "%XX" in upper case.
int upper_hex_value(char c) {
  // Lower-case a to f is turned away before the shared helper, which would otherwise take it as a
  // digit.
  return c >= 'a' && c <= 'f' ? -1 : hex_digit_value(c);
}

std::optional<std::string> decode_strict(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && upper_hex_value(text[i + 1]) >= 0 &&
               upper_hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(upper_hex_value(text[i + 1]) * 16 + upper_hex_value(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void answer_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string error_json(const std::string& error, const std::string& description) {
  // Texts are inserted without JSON escaping, so callers must pass none that hold quotes,
  // backslashes or control characters.
  return R"({"error":")" + error + R"(","error_description":")" + description + R"("})";
}

}  // namespace

bool decode_strict_form(const std::string& body, Form& out) {
  out.clear();
  if (body.empty())
    return true;
  size_t start = 0;
  for (;;) {
    const size_t end = body.find('&', start);
    // For the last pair `end` is npos; the huge length is clipped to the rest of the body.
    const std::string_view pair = std::string_view(body).substr(start, end - start);
    const size_t equals = pair.find('=');
    // A pair without "=" is malformed, and so is the empty pair that a trailing "&" leaves. A
    // second "=" fails too, since decode_strict refuses it in the value.
    if (equals == std::string_view::npos)
      return false;
    const auto name = decode_strict(pair.substr(0, equals));
    const auto value = decode_strict(pair.substr(equals + 1));
    if (!name || !value)
      return false;
    // A repeated name keeps its last value. Pairs stored before a malformed one remain in `out`,
    // so it is meaningful only when the result is true.
    out[*name] = *value;
    if (end == std::string::npos)
      return true;
    start = end + 1;
  }
}

void Auth0StandIn::install(httplib::Server& server, const std::string& prefix) {
  server.Post(prefix + "oauth/token",
              [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
  server.Get(prefix + "userinfo",
             [this](const httplib::Request& req, httplib::Response& res) { userinfo(req, res); });
}

std::string Auth0StandIn::issue_code(const std::string& code, const std::string& verifier) {
  std::lock_guard lock(mutex_);
  // The number is one more than the grants outstanding: the first code "abc" gives "at.1.abc".
  std::string access_token = "at." + std::to_string(grants_.size() + 1) + "." + code;
  grants_[code] = Grant{verifier, access_token};
  return access_token;
}

std::vector<Form> Auth0StandIn::token_forms() const {
  std::lock_guard lock(mutex_);
  return forms_;
}

std::vector<std::string> Auth0StandIn::token_answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void Auth0StandIn::token(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const auto reply = [&](int status, const std::string& body) {
    answers_.push_back(body);
    answer_json(res, status, body);
  };
  Form form;
  if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
      !decode_strict_form(req.body, form)) {
    reply(400, error_json("invalid_request", "malformed form body"));
    return;
  }
  // Recorded before the lookups below, because operator[] adds an empty entry for each absent
  // field and would alter the record.
  forms_.push_back(form);
  if (form["grant_type"] != "authorization_code" || form["client_id"] != client_id_) {
    reply(403, error_json("unauthorized_client", "unknown client or grant"));
    return;
  }
  const auto grant = grants_.find(form["code"]);
  // A wrong verifier leaves the grant in place, so the right one can still redeem the code.
  if (grant == grants_.end() || grant->second.verifier != form["code_verifier"]) {
    reply(403, error_json("invalid_grant", "Invalid authorization code"));
    return;
  }
  // Copied first, since erase destroys the grant that holds it.
  const std::string access_token = grant->second.access_token;
  grants_.erase(grant);
  live_tokens_.push_back(access_token);
  reply(200, R"({"access_token":")" + access_token +
                 R"(","refresh_token":"rt.9f2c","scope":"openid profile email offline_access",)"
                 R"("expires_in":86400,"token_type":"Bearer"})");
}

void Auth0StandIn::userinfo(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  const std::string authorization = req.get_header_value("Authorization");
  // "Bearer " is seven characters long; testing for it first keeps substr(7) within the header,
  // even when that is empty.
  const bool known = authorization.starts_with("Bearer ") &&
                     std::find(live_tokens_.begin(), live_tokens_.end(), authorization.substr(7)) !=
                         live_tokens_.end();
  if (!known) {
    answer_json(res, 401, error_json("invalid_token", "invalid or expired access token"));
    return;
  }
  answer_json(res, 200, kProfile);
}

}  // namespace velkora::testing
