/*
 * Makes and checks bcrypt hashes through the system crypt library, and works out the hash for a
 * configured user. resolvePassword takes the user's stored text or, when a command is set, the
 * trimmed output of runPasswordCommand, then either passes an existing hash through or hands the
 * text to bcryptHash. bcryptMatches later repeats the computation from a stored hash and compares.
 * Both hashing and checking go through cryptOnce, and no state is kept between calls.
 */
#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "store/db/internal.h"

extern char** environ;

namespace orrery {
namespace {

// bcrypt uses no more than 72 bytes of a password, so a longer one would be matched by its first
// 72 bytes alone.
constexpr size_t kBcryptMaxBytes = 72;

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // The run ends at U+200A, so the zero-width space U+200B is not trimmed.
      return c >= 0x2000 && c <= 0x200a;
  }
}

// crypt_r keeps its state in a 32 KiB record: too big for a worker's stack.
std::string cryptOnce(const std::string& password, const char* setting) {
  // make_unique zero-fills the record, which crypt_r requires before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  // Failure is a null pointer or a "*0"/"*1" token, never a "$" form.
  if (out == nullptr || out[0] != '$') return {};
  // The result points into `data`, so it is copied into the returned string before the record is
  // freed.
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = DecodeUtf8(text);
    if (len == 0 || !isSpace(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    // Steps back over continuation bytes to the lead byte of the last character. U+3000 is E3 80
    // 80: two steps reach E3, and decoding there gives a length of 3, which matches the tail.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    auto [c, len] = DecodeUtf8(text.substr(start));
    // A length that differs from the tail means the last bytes are not one whole character, so
    // malformed input is left in place.
    if (len != text.size() - start || !isSpace(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxBytes) {
    return Error::Plain("bcrypt: password length exceeds 72 bytes");
  }
  // The C interface ends the password at a NUL; hashing the prefix would
  // let the prefix alone sign in.
  if (password.find('\0') != std::string_view::npos) {
    return Error::Plain("bcrypt: password contains a NUL byte");
  }
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Error::Plain("bcrypt: no random salt available");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Writes the prefix, cost and encoded salt as one setting string. A cost the library rejects
  // comes back as null with errno set.
  if (crypt_gensalt_rn("$2a$", cost, reinterpret_cast<const char*>(salt), sizeof salt, setting,
                       sizeof setting) == nullptr) {
    return Error::Plain(std::string("bcrypt: ") + std::strerror(errno));
  }
  std::string hash = cryptOnce(std::string(password), setting);
  if (hash.empty()) return Error::Plain("bcrypt: hashing failed");
  return hash;
}

// The stored hash doubles as the setting: crypt reads the scheme, cost and salt from its front, so
// the right password reproduces the whole string.
bool bcryptMatches(std::string_view storedHash, std::string_view password) {
  if (storedHash.size() < 4 || storedHash.substr(0, 2) != "$2") return false;
  // The C interface would compare only the part before a NUL.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string setting(storedHash);
  if (setting.find('\0') != std::string::npos) return false;
  std::string computed = cryptOnce(std::string(password), setting.c_str());
  // A failed computation is empty and can't equal a stored hash of at least 4 bytes. Equal sizes
  // also keep the comparison below within both buffers.
  if (computed.size() != storedHash.size()) return false;
  // Runs for the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(computed.data(), storedHash.data(), computed.size()) == 0;
}

Result<std::string> runPasswordCommand(std::string_view command) {
  std::string cmd(command);
  if (cmd.find('\0') != std::string::npos) return Error::Plain("command contains a NUL byte");
  int out[2];
  // Close-on-exec keeps both pipe ends out of the command; the dup2 copy on descriptor 1 does not
  // inherit the flag and survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return Error::Plain(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "bash", arg1[] = "-c";
  char* argv[] = {arg0, arg1, cmd.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(out[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    close(out[0]);
    if (rc == ENOENT) return Error::Plain("exec: \"bash\": executable file not found in $PATH");
    return Error::Plain(std::string("fork/exec bash: ") + std::strerror(rc));
  }

  std::string output;
  char buf[4096];
  // The pipe is drained before waitpid: a command that writes more than the pipe holds would
  // otherwise block while the parent waits for its exit.
  while (true) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Plain(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) {
      return Error::Plain("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    return output;
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error::Plain("signal: " + name);
  }
  return Error::Plain("exit status " + std::to_string(status));
}

// `clearText` is set only when a plain password was hashed here; for a ready-made hash or an error
// it is left untouched, so callers must not read it as always filled.
Result<std::string> resolvePassword(const User& user, std::optional<std::string>* clearText) {
  std::string value = user.Password;
  if (!user.PasswordCmd.empty()) {
    auto out = runPasswordCommand(user.PasswordCmd);
    if (!out) return out.error().Wrap("failed to run password command for " + user.Name);
    value = std::string(trimSpace(*out));
  }
  // Applies to command output as well, so a command may print either a password or a finished
  // hash.
  if (value.size() >= 2 && value.compare(0, 2, "$2") == 0) return value;
  auto hashed = bcryptHash(value, 10);
  if (hashed && clearText != nullptr) *clearText = std::move(value);
  return hashed;
}

}  // namespace orrery
