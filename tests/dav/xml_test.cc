/*
 * Checks how XML request bodies become trees of elements with resolved namespaces, and which error
 * text comes back when they do not. ParseXmlDocument is tested alone first, on good, empty, broken
 * and hostile input. The two body readers are then tested on top of it: they add the checks of
 * Content-Type and root element and report failures as 400 errors. They differ in how they treat
 * an empty body.
 */
#include "dav/xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace orrery {
namespace {

TEST(ParseXmlDocument, BuildsNamespacedTree) {
  auto root = ParseXmlDocument(
      "<?xml version=\"1.0\"?>\n<!-- hi -->\n"
      "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
      "<d:prop><c:calendar-data x=\"1\" c:y=\"2\">a &amp; b</c:calendar-data><plain/></d:prop>"
      "</d:propfind>");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(root->Is(kDavNs, "propfind"));
  const XmlElement* prop = root->Child("prop");
  ASSERT_NE(prop, nullptr);
  // The comment ahead of the root and the text inside calendar-data do not show up as children, so
  // prop has exactly two.
  ASSERT_EQ(prop->children.size(), 2u);
  const XmlElement& data = prop->children[0];
  EXPECT_TRUE(data.Is(kCalDavNs, "calendar-data"));
  EXPECT_EQ(data.text, "a & b");
  EXPECT_EQ(data.Attr("x"), "1");
  // Attr finds c:y by its local name, without asking for the namespace, which is kept in the
  // attribute's ns field.
  EXPECT_EQ(data.Attr("y"), "2");
  EXPECT_EQ(data.attrs[1].ns, kCalDavNs);
  // The document declares no default namespace, so an element without a prefix has an empty one.
  EXPECT_TRUE(prop->children[1].Is("", "plain"));
  EXPECT_EQ(root->Child("missing"), nullptr);
}

TEST(ParseXmlDocument, StopsAtRootEnd) {
  // Parsing ends at the root's end tag, so the markup errors behind it are not reached.
  auto root = ParseXmlDocument("<a xmlns=\"DAV:\"><b/></a><<garbage & not xml");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(root->Is(kDavNs, "a"));

  // Leading text and blanks before the declaration are skipped.
  auto padded = ParseXmlDocument("\n  junk <?xml version=\"1.0\"?><a/>");
  ASSERT_TRUE(padded) << padded.error().Message();
  EXPECT_EQ(padded->local, "a");
}

// A body without a root element gives EOF and not a syntax error, even when it holds stray text.
// The body readers pass that on as "400 Bad Request: EOF".
TEST(ParseXmlDocument, NoElementIsEof) {
  for (std::string body : std::initializer_list<std::string>{"", "   \n", "<?xml version=\"1.0\"?>", "<!-- only a comment -->", "text"}) {
    auto r = ParseXmlDocument(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), "EOF") << body;
  }
}

TEST(ParseXmlDocument, RefusesBadSyntax) {
  // In order: crossed tags, a missing end tag, a repeated attribute, an undeclared prefix, an
  // unknown entity, a reference to character 0, which XML forbids, and a byte that cannot occur in
  // UTF-8.
  for (std::string body : std::initializer_list<std::string>{"<a><b></a>", "<a>", "<a x='1' x='2'/>", "<p:a/>", "<a>&undefined;</a>",
                           "<a>&#0;</a>", std::string("<a>\xff</a>")}) {
    auto r = ParseXmlDocument(body);
    ASSERT_FALSE(r) << body;
    // rfind with position 0 matches at the start or not at all, so this tests a prefix and leaves
    // the line number open.
    EXPECT_EQ(r.error().Message().rfind("XML syntax error on line ", 0), 0u) << r.error().Message();
  }
}

TEST(ParseXmlDocument, RefusesHostileDocuments) {
  const std::string secretPath = ::testing::TempDir() + "/orrery_xml_secret.txt";
  {
    // The unnamed stream closes at the end of the statement, so the marker text is on disk before
    // the parser runs.
    std::ofstream(secretPath) << "TOP-SECRET-CONTENT";
  }
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  // Each level refers ten times to the one before. lol1 stands for 10 copies of "lol", so lol9
  // would expand to 10 to the power of 9, about 3 GB of text.
  for (int i = 2; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><lolz>&lol9;</lolz>";

  // Three ways to pull in a local file: a general entity used in the content, a parameter entity
  // used inside the DTD, and an external DTD.
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file://" +
                               secretPath + "\">]><a>&x;</a>";
  const std::string param = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" +
                            secretPath + "\"> %p;]><a/>";
  const std::string externalDtd = "<!DOCTYPE a SYSTEM \"file://" + secretPath + "\"><a/>";
  std::string deep;
  // A parser that recurses for each level could run out of stack here before it notices the
  // missing end tags.
  for (int i = 0; i < 100000; ++i) deep += "<a>";

  std::string wide = "<a>";
  // This one is well formed and just 1.2 MB long, so its refusal has to come from a limit and not
  // from the syntax.
  for (int i = 0; i < 300000; ++i) wide += "<b/>";
  wide += "</a>";

  for (const std::string& body : {laughs, external, param, externalDtd, deep, wide}) {
    auto r = ParseXmlDocument(body);
    ASSERT_FALSE(r) << body.substr(0, 80);
    EXPECT_EQ(r.error().Message().find("TOP-SECRET"), std::string::npos);
  }
  std::remove(secretPath.c_str());

  std::string fine;
  // Nesting of 200 levels must still pass, so a depth limit may not be set below that.
  for (int i = 0; i < 200; ++i) fine += "<a>";
  for (int i = 0; i < 200; ++i) fine += "</a>";
  EXPECT_TRUE(ParseXmlDocument(fine));
}

// An empty type means no Content-Type header at all. The 11 is Beast's notation for HTTP/1.1.
HttpRequest xmlRequest(std::string contentType, std::string body) {
  HttpRequest msg{http::verb::propfind, "/", 11};
  if (!contentType.empty()) msg.set(http::field::content_type, contentType);
  msg.body() = std::move(body);
  return msg;
}

std::string statusText(const Error& e) { return e.Message(); }

TEST(ReadXmlBody, RequiredAndOptionalForms) {
  const std::string doc = "<propertyupdate xmlns=\"DAV:\"/>";
  struct Case {
    std::string contentType, body;
    std::string required;  // "" = success, else the error text
    std::string optional;  // "" = success (or empty), else the error text
  };
  // With an empty body the required form still judges the type first and then reports EOF, while
  // the optional form succeeds whatever the type. A malformed parameter, as in "text/xml; broken",
  // does not matter to either.
  const Case cases[] = {
      {"application/xml", doc, "", ""},
      {"Text/XML; charset=utf-8", doc, "", ""},
      {"text/xml; broken", doc, "", ""},
      {"", doc, "400 Bad Request: webdav: expected application/xml request",
       "400 Bad Request: webdav: unsupported request body"},
      {"text/plain", "", "400 Bad Request: webdav: expected application/xml request", ""},
      {"text/xml", "", "400 Bad Request: EOF", ""},
      {"text/xml", "<propfind xmlns=\"DAV:\"/>",
       "400 Bad Request: xml: expected element type <propertyupdate> but have <propfind>",
       "400 Bad Request: xml: expected element type <propertyupdate> but have <propfind>"},
      {"text/xml", "<propertyupdate xmlns=\"urn:x\"/>",
       "400 Bad Request: xml: expected element <propertyupdate> in name space DAV: but have urn:x",
       "400 Bad Request: xml: expected element <propertyupdate> in name space DAV: but have urn:x"},
  };
  for (const Case& c : cases) {
    HttpRequest msg = xmlRequest(c.contentType, c.body);
    ServerRequest req{msg, "/", "", "", {}};
    auto r = ReadRequiredXmlBody(req, kDavNs, "propertyupdate");
    EXPECT_EQ(r ? "" : statusText(r.error()), c.required) << c.contentType << " " << c.body;
    // Both readers run on the same request, so the first must leave the body in place for the
    // second.
    auto o = ReadOptionalXmlBody(req, kDavNs, "propertyupdate");
    EXPECT_EQ(o ? "" : statusText(o.error()), c.optional) << c.contentType << " " << c.body;
    // Success on an empty body must be distinguishable from a parsed element, hence the empty
    // optional inside the result.
    if (o && c.body.empty()) {
      EXPECT_FALSE(o->has_value());
    }
  }
}

}  // namespace
}  // namespace orrery
