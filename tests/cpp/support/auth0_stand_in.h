#pragma once

// A stand-in Auth0 tenant for the sign-in commands: the token endpoint of the
// authorisation-code flow with PKCE and the user-info endpoint, on a TestHttpServer.
//
// - POST {prefix}oauth/token reads its body strictly as a browser's form encoding writes it
//   (letters, digits and "*-._" as they are, "+" for a space, "%XX" with upper-case digits for
//   every other byte; anything else is a malformed form, 400 invalid_request) and keeps each
//   decoded form. A form with grant_type "authorization_code", the client id, a code that the
//   tenant issued and that code's verifier gets 200 with tokens; another code or verifier 403
//   invalid_grant. The access token is issued once per code.
// - GET {prefix}userinfo with "Authorization: Bearer {token}" for an issued access token
//   answers the profile, anything else 401 invalid_token.
// Every answer is JSON, written with its keys in the tenant's order (not sorted).

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velkora::testing {

using Form = std::map<std::string, std::string>;

class Auth0StandIn {
 public:
  explicit Auth0StandIn(std::string client_id = "velkora-desktop")
      : client_id_(std::move(client_id)) {}

  void install(httplib::Server& server, const std::string& prefix = "/");

  // Issues an authorisation code to be traded with `verifier`; answers the access token that
  // the trade will give.
  std::string issue_code(const std::string& code, const std::string& verifier);

  // The decoded form of each token request, malformed ones left out.
  std::vector<Form> token_forms() const;

  // The exact body of each answer of the token endpoint, in order.
  std::vector<std::string> token_answers() const;

  // The profile that user-info answers for a good token.
  static constexpr const char* kProfile =
      R"({"sub":"auth0|5f7c1e","name":"Dana Whitfield","email":"dana@example.test","email_verified":true})";

 private:
  struct Grant {
    std::string verifier;
    std::string access_token;
  };

  void token(const httplib::Request& req, httplib::Response& res);
  void userinfo(const httplib::Request& req, httplib::Response& res);

  std::string client_id_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant> grants_;  // by code
  std::vector<std::string> live_tokens_;
  std::vector<Form> forms_;
  std::vector<std::string> answers_;
};

// Decodes a form body strictly (see above); false when it is malformed.
bool decode_strict_form(const std::string& body, Form& out);

}  // namespace velkora::testing
