#include "dav/xml.h"

// The system expat is built with DTD support; this exposes its entity
// amplification limits.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <memory>

#include "dav/media_type.h"

namespace orrery {
namespace {

// Separates namespace URI and local name in the names expat reports. A
// control character cannot occur in a well-formed XML 1.0 document, so a
// namespace URI never contains it.
constexpr char kNsSep = '\x01';

// Requests are small documents; anything deeper is not a WebDAV body.
constexpr int kMaxDepth = 256;
// Each element costs far more as a tree node than as text; this bounds what a
// body of tiny elements can cost while leaving room for a multiget of many
// thousands of hrefs.
constexpr size_t kMaxElements = 250000;

using ParserPtr = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

void splitName(const XML_Char* name, std::string& ns, std::string& local) {
  std::string_view n(name);
  if (auto sep = n.find(kNsSep); sep != std::string_view::npos) {
    ns.assign(n.substr(0, sep));
    local.assign(n.substr(sep + 1));
  } else {
    ns.clear();
    local.assign(n);
  }
}

class TreeBuilder {
 public:
  explicit TreeBuilder(XML_Parser parser) : parser_(parser) {}

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<TreeBuilder*>(self)->start(name, atts);
  }
  static void XMLCALL OnEnd(void* self, const XML_Char*) { static_cast<TreeBuilder*>(self)->end(); }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<TreeBuilder*>(self)->text(s, len);
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeBuilder*>(self)->fail("DOCTYPE declarations are not allowed");
  }
  static void XMLCALL OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    static_cast<TreeBuilder*>(self)->fail("entity declarations are not allowed");
  }
  // Returning an error refuses every external entity without opening it.
  static int XMLCALL OnExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                      const XML_Char*) {
    return XML_STATUS_ERROR;
  }

  bool started() const { return started_; }
  bool done() const { return done_; }
  const std::optional<std::string>& failure() const { return failure_; }
  XmlElement takeRoot() { return std::move(root_); }

 private:
  void start(const XML_Char* name, const XML_Char** atts) {
    if (failure_ || done_) return;
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      fail("elements nested too deeply");
      return;
    }
    if (++elements_ > kMaxElements) {
      fail("too many elements");
      return;
    }
    XmlElement* el;
    if (stack_.empty()) {
      started_ = true;
      el = &root_;
    } else {
      el = &stack_.back()->children.emplace_back();
    }
    splitName(name, el->ns, el->local);
    for (int i = 0; atts[i] != nullptr; i += 2) {
      XmlAttr& a = el->attrs.emplace_back();
      splitName(atts[i], a.ns, a.local);
      a.value = atts[i + 1];
    }
    stack_.push_back(el);
  }

  void end() {
    if (failure_ || done_) return;
    stack_.pop_back();
    if (stack_.empty()) {
      // What follows the root is not ours to read.
      done_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  void text(const XML_Char* s, int len) {
    if (failure_ || done_ || stack_.empty()) return;
    stack_.back()->text.append(s, static_cast<size_t>(len));
  }

  void fail(std::string message) {
    if (failure_) return;
    failure_ = "XML syntax error on line " +
               std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " + std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_;
  XmlElement root_;
  // Pointers stay valid: only the innermost open element gains children.
  std::vector<XmlElement*> stack_;
  size_t elements_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::optional<std::string> failure_;
};

// Leading text before the first markup is skipped, as are blanks before the
// XML declaration (which expat would refuse). A byte-order mark stays: expat
// needs it to tell the encoding.
std::string_view skipLeadingText(std::string_view body) {
  if (body.empty() || body.front() == '<') return body;
  const auto u = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  if (body.size() >= 2 && ((u(0) == 0xFE && u(1) == 0xFF) || (u(0) == 0xFF && u(1) == 0xFE))) {
    return body;
  }
  if (body.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return body;
  auto lt = body.find('<');
  return lt == std::string_view::npos ? std::string_view() : body.substr(lt);
}

Error xmlStatus(std::string message) { return Error::Status(400, std::move(message)); }

Status checkRoot(const XmlElement& root, std::string_view wantNs, std::string_view wantLocal) {
  if (root.local != wantLocal) {
    return xmlStatus("xml: expected element type <" + std::string(wantLocal) + "> but have <" +
                     root.local + ">");
  }
  return CheckNamespace(root, wantNs);
}

}  // namespace

const XmlElement* XmlElement::Child(std::string_view localName) const {
  for (const XmlElement& c : children) {
    if (c.local == localName) return &c;
  }
  return nullptr;
}

std::optional<std::string> XmlElement::Attr(std::string_view localName) const {
  for (const XmlAttr& a : attrs) {
    if (a.local == localName) return a.value;
  }
  return std::nullopt;
}

Result<XmlElement> ParseXmlDocument(std::string_view body) {
  body = skipLeadingText(body);
  if (body.empty()) return Error::Plain("EOF");

  ParserPtr parser(XML_ParserCreateNS(nullptr, kNsSep), &XML_ParserFree);
  if (!parser) return Error::Plain("xml: out of memory");
  XML_Parser p = parser.get();
  TreeBuilder builder(p);
  XML_SetUserData(p, &builder);
  XML_SetElementHandler(p, &TreeBuilder::OnStart, &TreeBuilder::OnEnd);
  XML_SetCharacterDataHandler(p, &TreeBuilder::OnText);
  XML_SetStartDoctypeDeclHandler(p, &TreeBuilder::OnDoctype);
  XML_SetEntityDeclHandler(p, &TreeBuilder::OnEntityDecl);
  XML_SetExternalEntityRefHandler(p, &TreeBuilder::OnExternalEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  // Declarations are refused before any entity could expand; this is the
  // second line of defence should that ever change.
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 20.0f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 1 << 20);

  // Fed in slices so that parsing ends soon after the root closes, however
  // much follows it.
  constexpr size_t kSlice = 64 * 1024;
  size_t pos = 0;
  while (true) {
    const size_t n = std::min(kSlice, body.size() - pos);
    const bool last = pos + n == body.size();
    const XML_Status st = XML_Parse(p, body.data() + pos, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    pos += n;
    if (builder.failure()) return Error::Plain(*builder.failure());
    if (builder.done()) return builder.takeRoot();
    if (st != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(p);
      if (code == XML_ERROR_NO_ELEMENTS && !builder.started()) return Error::Plain("EOF");
      std::string reason = code == XML_ERROR_NO_ELEMENTS ? "unexpected EOF" : XML_ErrorString(code);
      return Error::Plain("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(p)) +
                          ": " + reason);
    }
    if (last) break;
  }
  // expat reports a missing root or an unclosed one as an error above.
  return Error::Plain("EOF");
}

Status CheckNamespace(const XmlElement& el, std::string_view wantNs) {
  if (el.ns == wantNs) return OkStatus();
  return xmlStatus("xml: expected element <" + el.local + "> in name space " + std::string(wantNs) +
                   " but have " + (el.ns.empty() ? std::string("no name space") : el.ns));
}

Result<XmlElement> ReadRequiredXmlBody(const ServerRequest& req, std::string_view wantNs,
                                       std::string_view wantLocal) {
  if (!IsXmlMediaType(req.msg[http::field::content_type])) {
    return xmlStatus("webdav: expected application/xml request");
  }
  auto root = ParseXmlDocument(req.msg.body());
  if (!root) return xmlStatus(root.error().Message());
  if (auto st = checkRoot(*root, wantNs, wantLocal); !st) return st.error();
  return root;
}

Result<std::optional<XmlElement>> ReadOptionalXmlBody(const ServerRequest& req,
                                                      std::string_view wantNs,
                                                      std::string_view wantLocal) {
  if (req.msg.body().empty()) return std::optional<XmlElement>();
  if (!IsXmlMediaType(req.msg[http::field::content_type])) {
    return xmlStatus("webdav: unsupported request body");
  }
  auto root = ParseXmlDocument(req.msg.body());
  if (!root) return xmlStatus(root.error().Message());
  if (auto st = checkRoot(*root, wantNs, wantLocal); !st) return st.error();
  return std::optional<XmlElement>(std::move(*root));
}

}  // namespace orrery
