/*
 * Reads Content-Type values with string views that shrink from the front as each consume step
 * takes its part. ParseMediaType cuts the value at the first ";", checks the lower-cased type,
 * then takes the parameters one by one. Names holding a "*" are set aside and decoded or joined
 * only after the last parameter was read, since their pieces may come in any order. BareMediaType
 * and IsXmlMediaType look only at the text before the ";" and report no errors.
 */
#include "dav/media_type.h"

#include <optional>

#include "base/url.h"

namespace orrery {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed; they then fail u
  // < 0x7f, so a token is pure ASCII.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes only A to Z, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits off the leading token; empty when s does not start with one.
std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string; nullopt when neither starts s.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // Drops the closing quote too, so s goes on right behind the value.
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash before anything but a special is a literal backslash, as
    // some clients send Windows paths unescaped.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      // "a\"b" gives a"b, while "C:\dev" keeps its backslash because d is no special.
      out.push_back(s[i + 1]);
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  // No closing quote was found; s is left as it was.
  return std::nullopt;
}

struct Param {
  std::string name;
  std::string value;
};

// "; name = value"; nullopt when s holds no well-formed parameter.
std::optional<Param> consumeParam(std::string_view& s) {
  // Works on a copy, so s moves on only when the whole parameter was read. ParseMediaType relies
  // on the unmoved rest to tell a trailing ";" from a malformed parameter.
  std::string_view rest = trimLeft(s);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  rest = trimLeft(rest.substr(1));
  std::string_view name = consumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = trimLeft(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = trimLeft(rest.substr(1));
  auto value = consumeValue(rest);
  if (!value) return std::nullopt;
  s = rest;
  return Param{lower(name), std::move(*value)};
}

// Takes the view by value, so consuming it leaves the caller's text whole. A lone token such as
// "text" passes; "text/" and "text/a b" do not.
Status checkType(std::string_view s) {
  if (consumeToken(s).empty()) return Error::Plain("mime: no media type");
  if (s.empty()) return OkStatus();
  if (s.front() != '/') return Error::Plain("mime: expected slash after first token");
  s.remove_prefix(1);
  if (consumeToken(s).empty()) return Error::Plain("mime: expected token after slash");
  if (!s.empty()) return Error::Plain("mime: unexpected content after media subtype");
  return OkStatus();
}

// charset'language'percent-encoded-text; only us-ascii and utf-8 are known.
std::optional<std::string> decode2231(std::string_view v) {
  // For example utf-8'en'a%20b gives "a b". The language is dropped, but both quotes must be there
  // even when it is empty.
  const size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentDecode(v.substr(b + 1));
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error badEncoding() { return Error::Plain("mime: invalid RFC 2231 parameter encoding"); }

// Joins "name*", "name*0", "name*0*", "name*1", ... pieces into params[name].
Status assembleExtended(const std::map<std::string, std::map<std::string, std::string>>& pieces,
                        std::map<std::string, std::string>& params) {
  // This first pass decodes everything the second one dereferences without a test, so a key form
  // added below must be checked here too.
  for (const auto& [base, parts] : pieces) {
    for (const auto& [key, value] : parts) {
      // Each key starts with base and a "*", so the cut stays in range: "title*1*" leaves "1*".
      std::string_view suffix = std::string_view(key).substr(base.size() + 1);
      if (suffix.empty()) {
        if (!decode2231(value)) return badEncoding();
        continue;
      }
      if (suffix.back() != '*') continue;
      suffix.remove_suffix(1);
      if (suffix == "0") {
        if (!decode2231(value)) return badEncoding();
      } else if (allDigits(suffix) && !PercentDecode(value)) {
        return badEncoding();
      }
    }
    // A complete "name*" wins over numbered pieces and replaces a plain "name" already in params.
    if (auto single = parts.find(base + "*"); single != parts.end()) {
      params[base] = *decode2231(single->second);
      continue;
    }
    std::string joined;
    bool any = false;
    // Stops at the first missing number: of pieces 0, 1 and 3, the last is dropped. Only piece 0
    // carries a charset, so title*0*=utf-8''a%20 and title*1=b join to "a b".
    for (int n = 0;; ++n) {
      const std::string plain = base + "*" + std::to_string(n);
      if (auto it = parts.find(plain); it != parts.end()) {
        joined += it->second;
        any = true;
        continue;
      }
      auto it = parts.find(plain + "*");
      if (it == parts.end()) break;
      joined += n == 0 ? *decode2231(it->second) : *PercentDecode(it->second);
      any = true;
    }
    // Without a piece 0 nothing was joined, and a plain value of that name stays.
    if (any) params[base] = std::move(joined);
  }
  return OkStatus();
}

}  // namespace

std::string BareMediaType(std::string_view value) {
  return lower(trim(value.substr(0, value.find(';'))));
}

bool IsXmlMediaType(std::string_view value) {
  const std::string t = BareMediaType(value);
  return t == "application/xml" || t == "text/xml";
}

Result<MediaType> ParseMediaType(std::string_view value) {
  const size_t semi = value.find(';');
  MediaType mt;
  mt.type = lower(trim(value.substr(0, semi)));
  if (auto st = checkType(mt.type); !st) return st.error();

  std::map<std::string, std::map<std::string, std::string>> extended;
  // Starts at the ";" itself, which consumeParam expects in front of each parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (!rest.empty()) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    auto param = consumeParam(rest);
    if (!param) {
      if (trim(rest) == ";") break;
      return Error::Plain("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* into = &mt.params;
    if (auto star = param->name.find('*'); star != std::string::npos) {
      into = &extended[param->name.substr(0, star)];
    }
    // Keys are full lower-case names, so "title*0" and "title*1" may stand together, while "A=1;
    // a=2" is a duplicate.
    if (into->count(param->name) != 0) return Error::Plain("mime: duplicate parameter name");
    (*into)[param->name] = std::move(param->value);
  }
  if (auto st = assembleExtended(extended, mt.params); !st) return st.error();
  return mt;
}

}  // namespace orrery
