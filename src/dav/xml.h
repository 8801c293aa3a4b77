// XML request bodies: a small namespace-aware tree read with expat, with no
// DTDs, no entities beyond the predefined ones, and bounds on nesting and on
// the number of elements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace orrery {

inline constexpr std::string_view kDavNs = "DAV:";
inline constexpr std::string_view kCalDavNs = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kCalendarServerNs = "http://calendarserver.org/ns/";

struct XmlAttr {
  std::string ns;  // empty for attributes without a namespace
  std::string local;
  std::string value;
};

struct XmlElement {
  std::string ns;
  std::string local;
  std::vector<XmlAttr> attrs;
  std::string text;  // the element's own character data, concatenated
  std::vector<XmlElement> children;

  bool Is(std::string_view wantNs, std::string_view wantLocal) const {
    return ns == wantNs && local == wantLocal;
  }
  // First child with that local name (any namespace), or null.
  const XmlElement* Child(std::string_view localName) const;
  // Attribute value by local name (any namespace), or nullopt.
  std::optional<std::string> Attr(std::string_view localName) const;
};

// Reads one document: skips what precedes the first element, which is the
// root, and stops at the root's end. Errors are plain reader messages; a body
// that ends before its first element gives "EOF".
Result<XmlElement> ParseXmlDocument(std::string_view body);

// 400 "xml: expected element <local> in name space <ns> but have ..." unless
// the element is in wantNs.
Status CheckNamespace(const XmlElement& el, std::string_view wantNs);

// The required body form: XML media type ("application/xml" or "text/xml",
// parameters ignored, case-insensitive) else 400 "webdav: expected
// application/xml request"; reader failures become 400 with the reader's
// message. The root must be wantNs:wantLocal (400 otherwise).
Result<XmlElement> ReadRequiredXmlBody(const ServerRequest& req, std::string_view wantNs,
                                       std::string_view wantLocal);

// The optional body form: nullopt for an empty body; a non-XML media type with
// a body gives 400 "webdav: unsupported request body"; otherwise as above.
Result<std::optional<XmlElement>> ReadOptionalXmlBody(const ServerRequest& req,
                                                      std::string_view wantNs,
                                                      std::string_view wantLocal);

}  // namespace orrery
