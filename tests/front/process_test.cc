// The binary as a black box, for the start-up failures that need no database.
#include <gtest/gtest.h>

#include <regex>

#include "support/server_process.h"

namespace orrery {
namespace {

using orrery::testing::ServerProcess;

// Every stderr line of the process, without the line feeds.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Process, WithoutConfigFileFailsNamingIt) {
  ServerProcess proc;
  ASSERT_TRUE(proc.Start());
  EXPECT_EQ(proc.WaitExit(), 1);
  EXPECT_EQ(proc.Stdout(), "");
  auto log = lines(proc.Stderr());
  ASSERT_EQ(log.size(), 1u) << proc.Stderr();
  EXPECT_TRUE(std::regex_search(log[0], kStamp)) << log[0];
  EXPECT_NE(log[0].find(" failed to load config: "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("config.yaml"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("no such file or directory"), std::string::npos) << log[0];
}

TEST(Process, UnreachableDatabaseFailsAtSchema) {
  const uint16_t nothingThere = ServerProcess::FreePort();
  ServerProcess proc("server:\n  bind_address: \"127.0.0.1:${PORT}\"\n"
                     "database:\n  url: \"postgres://orrery:hunter2@127.0.0.1:" +
                     std::to_string(nothingThere) + "/orrery?sslmode=disable&connect_timeout=5\"\n");
  ASSERT_TRUE(proc.Start());
  EXPECT_EQ(proc.WaitExit(std::chrono::seconds(60)), 1);
  EXPECT_EQ(proc.Stdout(), "");
  auto log = lines(proc.Stderr());
  ASSERT_EQ(log.size(), 1u) << proc.Stderr();
  EXPECT_NE(log[0].find(" failed to initialize database backend: failed to execute schema query: "),
            std::string::npos)
      << log[0];
  EXPECT_EQ(log[0].find("hunter2"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace orrery
