/*
 * Tests the gate that stands in front of the request handler and lets requests through on valid
 * Basic credentials. The runGate helper sends one request through a Gate with a fake verifier and
 * gathers the response, whether the handler ran, the principal it saw and the text logged to
 * stderr. The tests then cover the ways out: handed on, 401 for bad credentials, 500 or 503 when
 * the check itself fails, and a redirect for the well-known path. Log lines are checked closely
 * because they contain text chosen by the client.
 */
#include "front/gate.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "support/http_client.h"

namespace orrery {
namespace {

using orrery::testing::BasicAuth;

// Knows a fixed set of users; a name beginning "broken" stands for a check
// that cannot be made.
class FakeVerifier : public UserVerifier {
 public:
  // There are three outcomes: true, false, or an error when no verdict was possible. An unknown
  // name and a wrong password both give false, so the gate cannot tell them apart.
  Result<bool> VerifyUser(const RequestContext&, std::string_view user, std::string_view password) override {
    if (user.starts_with("broken")) return Error::Plain("failed to query user: connection refused");
    if (user == "busy") return Error::Status(503, "no database connection free in time");
    auto it = users_.find(std::string(user));
    return it != users_.end() && it->second == password;
  }

 private:
  // The entries cover edge cases: a password with colons, an empty password, and a name with a
  // byte that is not valid UTF-8.
  std::map<std::string, std::string> users_ = {
      {"alice", "secret"}, {"bob", "a:b:c"}, {"carol", ""}, {"d\xc3\xa9v\xff", "pw"}};
};

// What one request left behind. The principal stays unset if the handler did not run.
struct GateRun {
  HttpResponse res;
  bool handedOn = false;
  std::optional<std::string> principal;
  std::string log;
};

GateRun runGate(std::string_view method, std::string_view path, std::vector<std::string> authorizations,
                std::string_view query = {}) {
  FakeVerifier verifier;
  GateRun run;
  // The handler notes what it is given and answers 200, so another status in a test comes from the
  // gate.
  Gate gate(verifier, [&run](const ServerRequest& req, HttpResponse& res) {
    run.handedOn = true;
    run.principal = req.ctx.principal;
    res.result(http::status::ok);
  });
  HttpRequest msg;
  msg.method_string(method);
  msg.target(std::string(path));
  // insert keeps repeated headers, whereas set would replace the earlier one and make the test
  // with two Authorization headers meaningless.
  for (const auto& a : authorizations) msg.insert(http::field::authorization, a);
  ServerRequest req{msg, std::string(path), std::string(query), "127.0.0.1:1", {}};
  ::testing::internal::CaptureStderr();
  gate.Serve(req, run.res);
  // This ends the capture begun just before Serve. GoogleTest allows one stderr capture at a time,
  // so the two calls must stay paired.
  run.log = ::testing::internal::GetCapturedStderr();
  return run;
}

// A shorthand for at most one header. With nullopt no Authorization header is sent, which is not
// the same as sending an empty one.
GateRun runGate(std::string_view method, std::string_view path, std::optional<std::string> authorization,
                std::string_view query = {}) {
  std::vector<std::string> all;
  if (authorization) all.push_back(*authorization);
  return runGate(method, path, all, query);
}

// The principal is compared for accepted cases alone; refused ones leave it empty.
struct CredentialCase {
  const char* name;
  std::optional<std::string> authorization;
  bool accepted;
  const char* principal;
};

void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class GateCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(GateCredentials, AcceptsOnlyValidBasicCredentials) {
  const CredentialCase& c = GetParam();
  GateRun run = runGate("PROPFIND", "/alice/", c.authorization);
  if (c.accepted) {
    EXPECT_TRUE(run.handedOn);
    EXPECT_EQ(run.principal, std::optional<std::string>(c.principal));
    // Acceptance is visible in the log as well, through the user's name.
    EXPECT_NE(run.log.find(" (user: "), std::string::npos);
    return;
  }
  EXPECT_FALSE(run.handedOn);
  EXPECT_EQ(run.res.result_int(), 401u);
  // Without this challenge a client would not know to ask for Basic credentials.
  EXPECT_EQ(run.res[http::field::www_authenticate], "Basic realm=\"CalDAV Server\"");
  EXPECT_EQ(run.res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(run.res.body(), "Unauthorized\n");
  // A refused login leaves no log line at all.
  EXPECT_EQ(run.log, "");
}

// substr(6) cuts off "Basic " so that another scheme can be put in front of the same data. With
// two blanks the second one becomes part of the Base64 text and spoils it. The user name ends at
// the first colon, which is why bob's password may contain more of them. His nine bytes,
// bob:a:b:c, are a multiple of three and need no padding.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateCredentials,
    ::testing::Values(
        CredentialCase{"missing", std::nullopt, false, ""},
        CredentialCase{"right", BasicAuth("alice", "secret"), true, "/alice/"},
        CredentialCase{"wrong_password", BasicAuth("alice", "Secret"), false, ""},
        CredentialCase{"unknown_user", BasicAuth("mallory", "secret"), false, ""},
        CredentialCase{"two_blanks", "Basic  " + BasicAuth("alice", "secret").substr(6), false, ""},
        CredentialCase{"lower_case_scheme", "basic " + BasicAuth("alice", "secret").substr(6), true, "/alice/"},
        CredentialCase{"upper_case_scheme", "BASIC " + BasicAuth("alice", "secret").substr(6), true, "/alice/"},
        CredentialCase{"other_scheme", "Bearer " + BasicAuth("alice", "secret").substr(6), false, ""},
        CredentialCase{"scheme_only", std::string("Basic"), false, ""},
        CredentialCase{"colons_in_password", BasicAuth("bob", "a:b:c"), true, "/bob/"},
        CredentialCase{"empty_password", BasicAuth("carol", ""), true, "/carol/"},
        CredentialCase{"empty_password_wrong", BasicAuth("alice", ""), false, ""},
        CredentialCase{"bad_base64", std::string("Basic YWxpY2U6c2VjcmV0!"), false, ""},
        CredentialCase{"no_padding_needed", std::string("Basic Ym9iOmE6Yjpj"), true, "/bob/"},
        CredentialCase{"missing_padding", std::string("Basic YWxpY2U6c2VjcmV0MQ"), false, ""},
        CredentialCase{"no_colon", std::string("Basic YWxpY2U="), false, ""},
        CredentialCase{"raw_bytes_in_name", BasicAuth("d\xc3\xa9v\xff", "pw"), true, "/d\xc3\xa9v\xff/"}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

TEST(BasicAuthorization, ReadsValues) {
  // Padding follows from the length: alice:secret is 12 bytes and needs none, secret1 makes 13 and
  // needs two signs, secret12 makes 14 and needs one. A value that leaves them out is refused.
  // Line breaks inside the data are skipped, but a blank is not.
  struct {
    const char* value;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", std::make_pair("alice", "secret")},
      {"Basic YWxpY2U6c2VjcmV0MQ==", std::make_pair("alice", "secret1")},
      {"Basic YWxpY2U6c2VjcmV0MQ", std::nullopt},  // padding missing
      {"Basic YWxp\r\nY2U6c2Vj\ncmV0MTI=", std::make_pair("alice", "secret12")},  // CR LF skipped
      {"Basic YWxp Y2U6c2VjcmV0MTI=", std::nullopt},       // a blank is outside the alphabet
      {"Basic YWxpY2U6c2VjcmV0MTI=YWFh", std::nullopt},    // data after padding
      {"Basic YQ=a", std::nullopt},
      {"Basic Og==", std::make_pair("", "")},              // ":" alone
      {"Basic ", std::nullopt},                            // no colon in nothing
      {"Basi", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseBasicAuthorization(c.value);
    // Fatal, because the comparisons below dereference both sides.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->user, c.want->first) << c.value;
      EXPECT_EQ(got->password, c.want->second) << c.value;
    }
  }
}

TEST(Gate, LogsRequestWithoutPasswordOnOneLine) {
  // Written raw, the CR LF in this path would let the client add a log line of its own making. It
  // has to appear as the visible characters \r\n.
  GateRun run = runGate("GET", "/alice/cal/x\r\n2000/01/01 00:00:00 forged.ics", BasicAuth("alice", "secret"));
  EXPECT_TRUE(run.handedOn);
  const std::string line = "GET /alice/cal/x\\r\\n2000/01/01 00:00:00 forged.ics (user: alice)\n";
  // The log line may start with text that is not pinned here, so just its end is compared. This
  // check keeps the subtraction in the next line from wrapping around when the log is shorter.
  ASSERT_GE(run.log.size(), line.size());
  EXPECT_EQ(run.log.substr(run.log.size() - line.size()), line);
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1);
  EXPECT_EQ(run.log.find("secret"), std::string::npos);
}

TEST(Gate, OnlyFirstAuthorizationHeaderCounts) {
  // The valid first header decides, and the broken second one does no harm. In the reverse order
  // the gate must not go on to look for a better one.
  EXPECT_TRUE(runGate("GET", "/x/", std::vector<std::string>{BasicAuth("alice", "secret"), "Basic !!"}).handedOn);
  EXPECT_FALSE(runGate("GET", "/x/", std::vector<std::string>{"Basic !!", BasicAuth("alice", "secret")}).handedOn);
}

TEST(Gate, FailingCheckAnswers500AndNamesUser) {
  // The client gets a general 500 text, while the cause and the user name go to the log without
  // the password.
  GateRun run = runGate("GET", "/x/", BasicAuth("broken", "pw-not-logged"));
  EXPECT_FALSE(run.handedOn);
  EXPECT_EQ(run.res.result_int(), 500u);
  EXPECT_EQ(run.res.body(), "Internal Server Error\n");
  EXPECT_NE(run.log.find("auth error for broken: failed to query user: connection refused\n"), std::string::npos);
  EXPECT_EQ(run.log.find("pw-not-logged"), std::string::npos);

  // The name is the client's, unchecked: nothing in it may drive a terminal.
  run = runGate("GET", "/x/", BasicAuth("broken\xc2\x9b" "2J\xff\x1b", "pw"));
  EXPECT_NE(run.log.find("auth error for broken\\u009b2J\\xff\\x1b: failed"), std::string::npos)
      << run.log;
}

TEST(Gate, CheckWithoutDatabaseInTimeAnswers503) {
  GateRun run = runGate("GET", "/x/", BasicAuth("busy", "pw"));
  EXPECT_FALSE(run.handedOn);
  EXPECT_EQ(run.res.result_int(), 503u);
  EXPECT_EQ(run.res.body(), "Service Unavailable\n");
  // A 503 tells the client to try again after two seconds. The 500 checked at the end of this test
  // has no such header, since waiting is not known to help there.
  EXPECT_EQ(run.res[http::field::retry_after], "2");
  EXPECT_NE(run.log.find("auth error for busy: 503 Service Unavailable: no database connection"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(runGate("GET", "/x/", BasicAuth("broken", "pw")).res.count(http::field::retry_after), 0u);
}

TEST(Gate, WellKnownRedirectsExactPathOnly) {
  GateRun run = runGate("GET", "/.well-known/caldav", BasicAuth("alice", "secret"), "x=1");
  EXPECT_FALSE(run.handedOn);
  EXPECT_EQ(run.res.result_int(), 301u);
  // The target is the user's own principal, and the query x=1 appears neither in it nor in the log
  // line.
  EXPECT_EQ(run.res[http::field::location], "/alice/");
  EXPECT_NE(run.log.find("GET /.well-known/caldav (user: alice)"), std::string::npos);

  // A trailing slash or different capitals make it another path, which goes to the handler like
  // the rest.
  for (const char* path : {"/.well-known/caldav/", "/.well-known/CalDAV"}) {
    GateRun other = runGate("GET", path, BasicAuth("alice", "secret"));
    EXPECT_TRUE(other.handedOn) << path;
  }

  // Credentials are checked before the redirect, whose target depends on who is asking, so a
  // request without them gets 401.
  GateRun anonymous = runGate("GET", "/.well-known/caldav", std::nullopt);
  EXPECT_EQ(anonymous.res.result_int(), 401u);
}

}  // namespace
}  // namespace orrery
