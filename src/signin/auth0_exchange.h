#pragma once

// The two Auth0 calls of the sign-in that the page has the core make: trading the
// authorisation code for tokens, and reading the user's profile. The core passes both through:
// it adds no field, reads none of the answer and keeps nothing. Tokens, codes and verifiers
// are never logged or traced.

#include <map>
#include <string>
#include <tuple>

#include "common/json_record.h"
#include "shell/dispatcher.h"

namespace velkora {

struct Auth0TokenExchangeRequest {
  std::string url;                          // the tenant's token endpoint
  std::map<std::string, std::string> form;  // sent as application/x-www-form-urlencoded

  static constexpr const char* kRecordName = "Auth0TokenExchangeRequest";
  static constexpr auto fields() {
    return std::tuple{field("url", &Auth0TokenExchangeRequest::url),
                      field("form", &Auth0TokenExchangeRequest::form)};
  }
};

struct Auth0UserInfoRequest {
  std::string url;           // the tenant's user-info endpoint
  std::string access_token;  // presented as "Bearer {accessToken}"

  static constexpr const char* kRecordName = "Auth0UserInfoRequest";
  static constexpr auto fields() {
    return std::tuple{field("url", &Auth0UserInfoRequest::url),
                      field("accessToken", &Auth0UserInfoRequest::access_token)};
  }
};

// `request_json` is the JSON text of an Auth0TokenExchangeRequest. POSTs the form with a
// client of its own and answers the endpoint's JSON value as it came. Fails with "bad token
// request: {e}", "token request failed: {e}", "parse token json: {e}" (a success whose body is
// not one JSON value) or "token endpoint returned {status}: {body}".
ordered_json auth0_token_exchange(const std::string& request_json);

// `request_json` is the JSON text of an Auth0UserInfoRequest. GETs the URL with the bearer
// token and answers the JSON value. Fails with "bad userinfo request: {e}", "userinfo request
// failed: {e}", "parse userinfo json: {e}" or "userinfo endpoint returned {status}: {body}".
ordered_json auth0_userinfo(const std::string& request_json);

void register_auth0_exchange_commands(CommandTable& table);

}  // namespace velkora
