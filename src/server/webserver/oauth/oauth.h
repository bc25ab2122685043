// Logging in through outside identity providers: the OAuth 2.0 providers
// "github" and "google" and any OpenID Connect provider ("oidc") configured
// through its discovery document, and the two endpoints of the login flow.
//
// Providers keep no state between calls: the flow makes a fresh provider
// for every redirect and every callback. Every outgoing request goes
// through one shared client with a 10-second limit that follows no
// redirects, and every body is read under a 1 MiB cap.
#ifndef VESKO_SERVER_WEBSERVER_OAUTH_OAUTH_H_
#define VESKO_SERVER_WEBSERVER_OAUTH_OAUTH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/http/client.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver::oauth {

namespace http = ::vesko::platform::http;

// What a provider is made from: the provider's configuration entry.
struct ProviderConfig {
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  std::string IdentityClaim;
  std::vector<std::string> AdminGroups;
  std::string GroupsClaim;
};

struct PrepareRequest {
  std::string configurationURL;  // the discovery document's URL
};

struct RedirectURIRequest {
  std::string clientID;
  std::string redirectURI;
  std::string state;
  std::vector<std::string> scopes;  // configured extra scopes
  std::string codeChallenge;        // empty: no PKCE

  // Sets the S256 challenge of `verifier` (none for an empty verifier).
  RedirectURIRequest& WithPKCE(std::string_view verifier);
};

struct TokenRequest {
  std::string clientID;
  std::string clientSecret;
  std::string code;
  std::string redirectURI;
  std::string codeVerifier;  // empty: no PKCE

  TokenRequest& WithPKCE(std::string_view verifier);
};

// The raw body of the token endpoint's answer.
struct TokenResponse {
  std::string body;
};

// Who logged in.
struct UserInfoResponse {
  std::string UID;  // stable identity, stored as the account's OAuth id
  std::string Email;
  std::string Username;
  // Set only by an OpenID Connect provider with administrator groups.
  std::optional<bool> IsAdmin;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The provider's authorization URL with every parameter.
  virtual std::string GetRedirectURL(const RedirectURIRequest& request) const = 0;
  // The scope parameter's name and the provider's default scope text.
  virtual std::pair<std::string, std::string> GetScope() const = 0;
  // Exchanges the code; on success the response has status 200.
  virtual Result<http::Response> GetToken(const CancelToken& cancel, const TokenRequest& request) = 0;
  virtual Result<UserInfoResponse> GetUserInfo(const CancelToken& cancel, const TokenResponse& token) = 0;
  // Loads provider metadata; nothing for GitHub and Google.
  virtual Status Prepare(const CancelToken& cancel, const PrepareRequest& request) = 0;
};

// The fixed endpoints of GitHub and Google. Tests replace them so that a
// local stand-in can play every provider.
struct ServiceEndpoints {
  std::string GitHubAuthURL = "https://github.com/login/oauth/authorize";
  std::string GitHubTokenURL = "https://github.com/login/oauth/access_token";
  std::string GitHubUserURL = "https://api.github.com/user";
  std::string GoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string GoogleTokenURL = "https://oauth2.googleapis.com/token";
  std::string GoogleUserInfoURL = "https://www.googleapis.com/oauth2/v3/userinfo";
};
ServiceEndpoints Services();
// Replaces the endpoints (tests only; not safe while logins run).
void SetServicesForTesting(ServiceEndpoints endpoints);

// The provider registered under `name`, or null.
std::unique_ptr<Provider> NewProvider(std::string_view name, const ProviderConfig& config);
// The registered names in ascending order: "github", "google", "oidc".
const std::vector<std::string>& ProviderNames();

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
Result<std::string> NewCodeVerifier();
// The S256 challenge: unpadded URL-safe Base64 of SHA-256(verifier).
std::string CodeChallenge(std::string_view verifier);
// The body of a status-200 response, under the size limit.
Result<std::string> ReadTokenResponse(const http::Response& response);

// The largest body read from a provider: 1 MiB.
inline constexpr std::int64_t kMaxResponseBody = 1 << 20;

// --- the login flow ---

// Puts the two login endpoints into the endpoint table.
void InstallOAuthEndpoints(std::vector<Endpoint>& table);

// GET /api/oauth and GET /api/oauth/callback.
void serveOAuthRedirect(WebContext& ctx);
void serveOAuthCallback(WebContext& ctx);

// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> generateOAuthState();
// A safe local return path below `prefix` (the base path without a
// trailing "/"): one of the web application's pages, else prefix + "/".
std::string authReturnPath(std::string_view return_to, std::string_view prefix);

}  // namespace vesko::server::webserver::oauth

#endif  // VESKO_SERVER_WEBSERVER_OAUTH_OAUTH_H_
