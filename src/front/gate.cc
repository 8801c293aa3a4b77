/*
 * Checks Basic credentials against the user store and ties the request to that user. Admit parses
 * the header, asks the verifier and then either writes the whole answer or stores the principal
 * path in the request's context. Forward may be called only after Admit returned true, as it
 * checks nothing itself. Serve chains the two for a request that is already complete.
 */
#include "front/gate.h"

#include <array>

#include "base/log.h"

namespace orrery {
namespace {

constexpr std::string_view kChallenge = "Basic realm=\"CalDAV Server\"";
constexpr std::string_view kWellKnown = "/.well-known/caldav";

// Built at compile time: 'A' maps to 0, '/' to 63, and every byte outside the alphabet to -1, '='
// included.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kDecode = makeDecodeTable();

// Standard base64 with "=" padding; CR and LF are skipped, anything else
// outside the alphabet, or padding anywhere but at the end, fails.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string text;
  text.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      // The unsigned cast keeps bytes above 127 from giving a negative index.
      v[k] = kDecode[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes. "dTpw" gives 29, 19, 41 and 48 and so "u:p";
    // each "=" drops one byte from the end.
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

bool asciiPrefixEqualFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void refuse(HttpResponse& res) {
  res.set(http::field::www_authenticate, kChallenge);
  SetPlainError(res, 401, "Unauthorized");
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "Basic ";
  if (!asciiPrefixEqualFold(value, kScheme)) return std::nullopt;
  std::optional<std::string> decoded = decodeBase64(value.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold colons but a user name may not: "a:b:c" is user
  // "a" with password "b:c".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Gate::Gate(UserVerifier& verifier, RequestHandler next) : verifier_(verifier), next_(std::move(next)) {}

bool Gate::Admit(ServerRequest& req, HttpResponse& res) {
  auto header = req.msg.find(http::field::authorization);
  if (header == req.msg.end()) {
    refuse(res);
    return false;
  }
  std::optional<BasicCredentials> creds = ParseBasicAuthorization(header->value());
  if (!creds) {
    refuse(res);
    return false;
  }

  Result<bool> verified = verifier_.VerifyUser(req.ctx, creds->user, creds->password);
  // A failed lookup is kept apart from a wrong password: a 401 here could make clients ask again
  // for credentials that are right.
  if (!verified.ok()) {
    LogLine("auth error for " + EscapeForLog(creds->user) + ": " + EscapeForLog(verified.error().Message()));
    // The database had no connection or answer in time: worth a retry.
    const StatusError* busy = verified.error().FindStatus();
    if (busy != nullptr && busy->code == 503) {
      res.set(http::field::retry_after, kRetryAfterSeconds);
      SetPlainError(res, 503, "Service Unavailable");
      return false;
    }
    SetPlainError(res, 500, "Internal Server Error");
    return false;
  }
  if (!verified.value()) {
    refuse(res);
    return false;
  }

  LogLine(EscapeForLog(req.msg.method_string()) + " " + EscapeForLog(req.path) +
          " (user: " + EscapeForLog(creds->user) + ")");
  const std::string principalPath = "/" + creds->user + "/";

  // Comes after the check because the redirect's target depends on who is asking.
  if (req.path == kWellKnown) {
    SetRedirect(req.msg.method_string(), res, 301, principalPath);
    return false;
  }
  req.ctx.principal = principalPath;
  return true;
}

void Gate::Forward(const ServerRequest& req, HttpResponse& res) { next_(req, res); }

void Gate::Serve(const ServerRequest& req, HttpResponse& res) {
  // Admit writes the principal into the context, and req is const, so it is given a request of its
  // own.
  ServerRequest admitted{req.msg, req.path, req.rawQuery, req.peer, req.ctx};
  if (Admit(admitted, res)) Forward(admitted, res);
}

}  // namespace orrery
