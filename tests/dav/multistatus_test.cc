#include "dav/multistatus.h"

#include <gtest/gtest.h>

#include "dav/xml.h"

namespace orrery {
namespace {

TEST(MultistatusTest, Escaping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"caf\xc3\xa9 \xf0\x9f\x93\x85", "caf\xc3\xa9 \xf0\x9f\x93\x85"},
      // Each bad byte on its own, then forbidden characters.
      {"a\xff\xfe" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {std::string("x\0y\x01\x1f\x7f", 6), "x\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd\x7f"},
      {"\xef\xbf\xbe\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendXmlEscaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(MultistatusTest, DocumentBytes) {
  MultistatusWriter w;
  DavResponse ok;
  ok.href = "/u/calendars/w/a b&c\xc3\xa9.ics";
  ok.propstats.push_back({200, "<getetag xmlns=\"DAV:\">&#34;e&#34;</getetag>"});
  ok.propstats.push_back({404, "<displayname xmlns=\"DAV:\"></displayname>"});
  w.Add(ok);
  DavResponse failed;
  failed.href = "/u/calendars/w/x.ics";
  failed.description = "403 Forbidden: access denied";
  failed.hasDescription = true;
  failed.status = 403;
  w.Add(failed);
  HttpResponse res;
  w.Finish(res);

  EXPECT_EQ(res.result_int(), 207);
  EXPECT_EQ(res[http::field::content_type], "application/xml; charset=\"utf-8\"");
  EXPECT_EQ(res.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<multistatus xmlns=\"DAV:\">"
            "<response xmlns=\"DAV:\"><href>/u/calendars/w/a%20b&amp;c%C3%A9.ics</href>"
            "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><getetag xmlns=\"DAV:\">&#34;e&#34;"
            "</getetag></prop><status>HTTP/1.1 200 OK</status></propstat>"
            "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><displayname xmlns=\"DAV:\">"
            "</displayname></prop><status>HTTP/1.1 404 Not Found</status></propstat></response>"
            "<response xmlns=\"DAV:\"><href>/u/calendars/w/x.ics</href>"
            "<responsedescription>403 Forbidden: access denied</responsedescription>"
            "<status>HTTP/1.1 403 Forbidden</status></response>"
            "</multistatus>");
}

TEST(MultistatusTest, EmptyDocumentAndAttributes) {
  HttpResponse res;
  MultistatusWriter().Finish(res);
  EXPECT_EQ(res.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus xmlns=\"DAV:\"></multistatus>");

  std::string out;
  XmlOut(out).Empty(kCalDavNs, "comp", {{"name", "a\"<b"}});
  EXPECT_EQ(out, "<comp xmlns=\"urn:ietf:params:xml:ns:caldav\" name=\"a&#34;&lt;b\"></comp>");
  EXPECT_EQ(StatusLine(500), "HTTP/1.1 500 Internal Server Error");
}

}  // namespace
}  // namespace orrery
