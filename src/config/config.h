// The configuration record, read once at start from config.yaml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery {

inline constexpr int kDefaultAuthCacheSeconds = 300;

struct ServerConfig {
  std::string BindAddress;  // default ":8080"
  std::string PublicURL;    // read, unused
  std::string Redaction;    // default "Busy"
  // How long a confirmed password is remembered; 0 turns that off.
  int AuthCacheSeconds = kDefaultAuthCacheSeconds;
  uint64_t MaxBodyBytes = 0;  // largest request body accepted; default kDefaultMaxBodyBytes
};

struct DatabaseConfig {
  std::string URL;  // default: local orrery database
  // Connections of this process; 0 means max(4, processors). Across all
  // instances keep the sum within the server's max_connections less its
  // reserved slots.
  size_t PoolSize = 0;
  double PoolWaitSeconds = 5;   // wait for a free connection, then 503
  double PoolIdleSeconds = 60;  // idle connections beyond PoolMinIdle close
  size_t PoolMinIdle = 2;
};

struct User {
  std::string Name;
  std::string Password;     // clear text or an existing bcrypt hash ("$2...")
  std::string PasswordCmd;  // when set, its output is the password
};

struct Access {
  std::string User;
  std::string Mode;  // only "read-write" allows writing
};

struct Calendar {
  std::string ID;
  std::string Owner;
  std::vector<orrery::Access> Access;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  std::vector<User> Users;
  std::vector<Calendar> Calendars;

  // Fills the empty bind address, redaction text, body bound and database URL.
  void setDefaults();
};

inline constexpr const char* kDefaultBindAddress = ":8080";
inline constexpr const char* kDefaultRedaction = "Busy";
// 101 MiB: room for a 100 MiB calendar object and its framing.
inline constexpr uint64_t kDefaultMaxBodyBytes = 101ull << 20;
inline constexpr const char* kDefaultDatabaseURL =
    "postgres://orrery@localhost:5432/orrery?sslmode=disable";

// Reads the first YAML document of the file. Errors: the system's message for
// an unreadable file, "EOF" for a file without a document, the reader's
// messages (with line numbers) otherwise. Defaults are applied only on success.
Result<Config> Load(const std::string& path);

// Load without the file: reads the first document of the given text.
Result<Config> ParseConfig(std::string_view text);

}  // namespace orrery
