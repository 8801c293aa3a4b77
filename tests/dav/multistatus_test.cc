/*
 * Pins down the exact bytes of multistatus documents and the choice between holding one in memory
 * and streaming it. Responses go in through Add, and Finish closes the document: a held one lands
 * in the HttpResponse with status 207, a streamed one goes to the AnswerStream and leaves the
 * HttpResponse body empty. CapturingStream stands in for the connection and can refuse writes
 * after a set number, which shows how a lost client ends the answer.
 */
#include "dav/multistatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dav/xml.h"

namespace orrery {
namespace {

TEST(MultistatusTest, Escaping) {
  // The six-byte row needs the explicit length, since a plain literal would end at its NUL. In the
  // last row U+FFFE is one forbidden character and gives one replacement, while the three bytes of
  // an encoded surrogate are each invalid and give three, so four are expected.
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
  // The href is given as a raw path. It is percent-encoded first and XML-escaped second, so the
  // space becomes %20, the two bytes of the accented letter become %C3%A9, and the ampersand,
  // which a path may hold, ends as an entity.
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
  ASSERT_TRUE(w.Finish(res).ok());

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

// Takes what a writer streams; goes away after `gone_after` writes.
class CapturingStream : public AnswerStream {
 public:
  // The default is a count no test can reach, so such a stream stays open to the end.
  explicit CapturingStream(size_t goneAfter = SIZE_MAX) : goneAfter_(goneAfter) {}
  bool Begin(HttpResponse& head) override {
    begun = true;
    status = head.result_int();
    contentType = std::string(head[http::field::content_type]);
    return !Gone();
  }
  bool Write(std::string_view bytes) override {
    if (Gone()) return false;
    ++writes;
    largestWrite = std::max(largestWrite, bytes.size());
    body.append(bytes);
    return true;
  }
  bool End() override {
    ended = !Gone();
    return ended;
  }
  // Derived from the write count, not stored: with goneAfter 3, writes one to three are accepted,
  // and from then on Write and End return false.
  bool Gone() const override { return writes >= goneAfter_; }

  bool begun = false, ended = false;
  int status = 0;
  std::string contentType, body;
  size_t writes = 0, largestWrite = 0;

 private:
  size_t goneAfter_;
};

// Documents of many megabytes, with one response larger than the rest
// together, come out whole and in order: held in memory, or streamed with
// the same bytes a piece at a time.
TEST(MultistatusTest, LargeDocumentsStayWhole) {
  std::vector<DavResponse> responses;
  std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus xmlns=\"DAV:\">";
  for (int i = 0; i < 5000; ++i) {
    DavResponse r;
    r.href = "/u/calendars/w/" + std::to_string(i) + ".ics";
    // Values are 700 to 999 bytes long, with one of 3,000,000 in the middle; length and letter
    // vary with i, so misplaced responses show up in the byte comparison.
    std::string value(i == 2500 ? 3'000'000 : 700 + i % 300, static_cast<char>('a' + i % 26));
    r.propstats.push_back({200, "<p>" + value + "</p>"});
    expected += "<response xmlns=\"DAV:\"><href>" + r.href + "</href><propstat xmlns=\"DAV:\">"
                "<prop xmlns=\"DAV:\"><p>" + value + "</p></prop><status>HTTP/1.1 200 OK</status>"
                "</propstat></response>";
    responses.push_back(std::move(r));
  }
  expected += "</multistatus>";

  MultistatusWriter held;
  for (const DavResponse& r : responses) held.Add(r);
  HttpResponse res;
  ASSERT_TRUE(held.Finish(res).ok());
  ASSERT_EQ(res.body().size(), expected.size());
  // Compared as a bool, since EXPECT_EQ would print both multi-megabyte strings on a mismatch.
  EXPECT_TRUE(res.body() == expected);

  CapturingStream stream;
  MultistatusWriter streamed(&stream);
  for (const DavResponse& r : responses) streamed.Add(r);
  HttpResponse untouched;
  ASSERT_TRUE(streamed.Finish(untouched).ok());
  EXPECT_TRUE(stream.begun && stream.ended);
  EXPECT_EQ(stream.status, 207);
  EXPECT_EQ(stream.contentType, "application/xml; charset=\"utf-8\"");
  EXPECT_TRUE(untouched.body().empty());
  ASSERT_EQ(stream.body.size(), expected.size());
  EXPECT_TRUE(stream.body == expected);
  // Pieces, not the document: only the one huge response goes out whole.
  EXPECT_GT(stream.writes, 5u);
  // The limit leaves room for the 3,000,000-byte value plus whatever was buffered before it, yet
  // lies below the whole document, which passes 7,000,000 bytes.
  EXPECT_LT(stream.largestWrite, 4'000'000u);
}

TEST(MultistatusTest, SmallDocumentsAreHeldAndGoneStreamsStop) {
  DavResponse r;
  r.href = "/u/calendars/w/a.ics";
  r.propstats.push_back({200, std::string(100'000, 'x')});

  // Under the threshold the answer keeps its length: nothing is streamed.
  CapturingStream small;
  MultistatusWriter w(&small);
  // Five values of 100,000 bytes plus their markup come to just over 500,000, which must still be
  // held.
  for (int i = 0; i < 5; ++i) w.Add(r);
  HttpResponse res;
  ASSERT_TRUE(w.Finish(res).ok());
  EXPECT_FALSE(small.begun);
  EXPECT_EQ(res.result_int(), 207);
  EXPECT_GT(res.body().size(), 500'000u);

  // A client gone mid-answer: the writer says so, drops the rest and the
  // answer ends as a failure, not as a whole document.
  CapturingStream leaving(3);
  MultistatusWriter cut(&leaving);
  int added = 0;
  // The cap on added ends the loop if the writer fails to notice the lost stream; the bound of 100
  // below then fails the test.
  while (!cut.Gone() && added < 10'000) {
    cut.Add(r);
    ++added;
  }
  EXPECT_TRUE(cut.Gone());
  EXPECT_LT(added, 100);
  HttpResponse none;
  EXPECT_FALSE(cut.Finish(none).ok());
  EXPECT_FALSE(leaving.ended);
  EXPECT_EQ(leaving.body.find("</multistatus>"), std::string::npos);
}

TEST(MultistatusTest, EmptyDocumentAndAttributes) {
  HttpResponse res;
  ASSERT_TRUE(MultistatusWriter().Finish(res).ok());
  EXPECT_EQ(res.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus xmlns=\"DAV:\"></multistatus>");

  std::string out;
  // Attribute values are escaped like text, quotes included, and the namespace is written ahead of
  // the attributes passed in.
  XmlOut(out).Empty(kCalDavNs, "comp", {{"name", "a\"<b"}});
  EXPECT_EQ(out, "<comp xmlns=\"urn:ietf:params:xml:ns:caldav\" name=\"a&#34;&lt;b\"></comp>");
  EXPECT_EQ(StatusLine(500), "HTTP/1.1 500 Internal Server Error");
}

}  // namespace
}  // namespace orrery
