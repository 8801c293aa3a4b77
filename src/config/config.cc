/*
 * Reads a YAML file into a Config record in stages: the bytes are read whole, parsed into a node
 * tree, and walked by one Decoder that the read functions pass along. Each read function gives the
 * Decoder a callback that matches key names and stores values straight into the struct it was
 * handed. Faults in values are gathered in the Decoder instead of stopping the walk, so Finish has
 * to be asked before the record is used. Keys that no callback matches are ignored. Defaults for
 * fields left empty come last.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/quote.h"
#include "config/yaml_tree.h"

namespace orrery {
namespace {

using yaml::Node;
using yaml::NodeKind;

// Budget of node visits beyond the size of the document. Without aliases a
// document is visited about once per node; aliases and merge keys can repeat
// work, and this keeps a small hostile file from expanding without end.
constexpr size_t kExtraVisits = 1'000'000;

// Lowers only the first letter, so that the text reads on after a prefix such as "open <path>: ".
// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string systemMessage(int err) {
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Plain("open " + path + ": " + systemMessage(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop runs until a read gives 0, which
    // marks the end of the file. A read interrupted by a signal is simply tried again.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error::Plain("read " + path + ": " + systemMessage(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The default covers Null. Alias would land there too, so callers pass nodes that are already
// resolved.
std::string_view kindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::Scalar: return "text";
    case NodeKind::Sequence: return "a list";
    case NodeKind::Mapping: return "a mapping";
    default: return "nothing";
  }
}

// A quoted "<<" is not plain and stays an ordinary key. The key is looked at unresolved, so an
// alias to a "<<" scalar does not count as a merge key either.
bool isMergeKey(const Node* key) {
  return key->kind == NodeKind::Scalar && key->plain && key->text == "<<";
}

// Walks the node tree and holds what must last across the whole walk: the visit budget, the errors
// found and the mappings already checked for duplicates. One Decoder serves one document. The
// typed readers write to their output only when the value is valid; otherwise the field keeps what
// it had.
class Decoder {
 public:
  // A document of 50 nodes gets 1,000,050 charges. Reading a mapping entry takes one charge for
  // the pair and another when its value is visited.
  explicit Decoder(size_t documentSize) : budget_(documentSize + kExtraVisits) {}

  // Both record errors and keep going, so that one read reports every
  // problem of the file.
  void Text(const Node* node, std::string_view field, std::string& out) {
    node = visit(node);
    // Null means either an empty value or a spent budget. Both leave the field alone here, since
    // Finish turns the spent budget into an error for the whole document.
    if (node == nullptr) return;
    if (node->kind != NodeKind::Scalar) return wrongKind(node, field, "text");
    out = node->text;
  }

  // A count of seconds written as decimal digits; null keeps the default.
  void Seconds(const Node* node, std::string_view field, int& out) {
    node = visit(node);
    if (node == nullptr) return;
    if (node->kind != NodeKind::Scalar) return wrongKind(node, field, "a number of seconds");
    const std::string& t = node->text;
    // Up to a year; anything longer is a slip, not a setting.
    constexpr long kMax = 366L * 24 * 3600;
    long value = 0;
    // Nine digits at most keep value within a 32-bit long: 999999999 still fits, and the check
    // against kMax follows. Empty text, such as a quoted "", is refused here rather than taken as
    // unset.
    bool ok = !t.empty() && t.size() <= 9;
    for (char c : t) {
      if (c < '0' || c > '9') ok = false;
      // Once ok is false no more digits are added, so a long run of digits cannot overflow value.
      if (ok) value = value * 10 + (c - '0');
    }
    if (!ok || value > kMax) {
      report(node->line, std::string(field) + " expects a number of seconds from 0 to " +
                             std::to_string(kMax) + ", found " + Quote(t));
      return;
    }
    out = static_cast<int>(value);
  }

  // A count written as decimal digits alone, above 0.
  void Count(const Node* node, std::string_view field, uint64_t& out) {
    node = visit(node);
    if (node == nullptr) return;
    if (node->kind != NodeKind::Scalar) return wrongKind(node, field, "a number");
    uint64_t value = 0;
    // The largest number of 19 digits, 9999999999999999999, fits in 64 unsigned bits, so
    // std::stoull below cannot throw once the length and the digits have been checked.
    bool ok = !node->text.empty() && node->text.size() <= 19;
    for (char c : node->text) ok = ok && c >= '0' && c <= '9';
    if (ok) value = std::stoull(node->text);
    if (!ok || value == 0) {
      return report(node->line, std::string(field) + " expects a whole number above 0, found " +
                                    Quote(node->text));
    }
    out = value;
  }

  // A whole number of at least `min`; null leaves the field as it is.
  void WholeNumber(const Node* node, std::string_view field, size_t min, size_t& out) {
    node = visit(node);
    if (node == nullptr) return;
    if (node->kind != NodeKind::Scalar) return wrongKind(node, field, "a number");
    const std::string& text = node->text;
    if (text.empty()) return;
    size_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer must be compared
    // too: "12x" parses as 12 but stops before the "x" and is refused. A minus sign is not
    // accepted for an unsigned type.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min) {
      return report(node->line, std::string(field) + " expects a whole number of at least " +
                                        std::to_string(min) + ", found " + Quote(text));
    }
    out = v;
  }

  // A number of seconds above zero, fractions allowed.
  void Seconds(const Node* node, std::string_view field, double& out) {
    node = visit(node);
    if (node == nullptr) return;
    if (node->kind != NodeKind::Scalar) return wrongKind(node, field, "a number");
    const std::string& text = node->text;
    if (text.empty()) return;
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Written as !(v > 0) so that "nan", which from_chars accepts, is refused along with zero and
    // negatives. The upper bound of 86400, one day, also stops "inf". "0.5" and "1e3" both pass.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(v > 0) || v > 86400) {
      return report(node->line, std::string(field) +
                                        " expects a number of seconds above 0, found " +
                                        Quote(text));
    }
    out = v;
  }

  // Calls item(node) for each entry of a list; null leaves the list empty.
  void List(const Node* node, std::string_view field,
            const std::function<void(const Node*)>& item) {
    node = visit(node);
    if (node == nullptr) return;
    if (node->kind != NodeKind::Sequence) return wrongKind(node, field, "a list");
    for (const Node* child : node->children) {
      // With the budget spent, further items would read as null and only add empty entries.
      if (exhausted_) return;
      item(child);
    }
  }

  // Calls field(key, value) for each key of a mapping, own keys first, then
  // those brought in by "<<" that the mapping does not set itself.
  void Mapping(const Node* node, std::string_view what,
               const std::function<void(const std::string&, const Node*)>& field) {
    node = visit(node);
    if (node == nullptr) return;
    if (node->kind != NodeKind::Mapping) return wrongKind(node, what, "a mapping");

    // Keys already delivered, over this mapping and its merge sources. The first one seen wins,
    // which is why own keys must be walked before merged ones.
    std::unordered_set<std::string> seen;
    // Mappings already queued. One that is reachable by several merge paths is walked once.
    std::unordered_set<const Node*> merged{node};
    std::vector<const Node*> pending{node};
    while (!pending.empty() && !exhausted_) {
      const Node* map = pending.back();
      pending.pop_back();
      checkDuplicates(map);
      std::vector<const Node*> sources;
      const auto& kids = map->children;
      for (size_t i = 0; i + 1 < kids.size(); i += 2) {
        const Node* key = kids[i]->Resolve();
        const Node* value = kids[i + 1];
        if (!charge()) return;
        // Sources are only collected here and walked after the loop, so a "<<" written at the top
        // of a mapping still yields to keys written below it.
        if (isMergeKey(kids[i])) {
          mergeSources(value, sources);
          continue;
        }
        if (key->kind != NodeKind::Scalar) continue;  // no such field
        // The key is recorded whatever its value is. An own "url:" with no value therefore hides a
        // merged "url": the callback gets a null node, the field stays as it is, and the merged
        // value is skipped.
        if (seen.insert(key->text).second) field(key->text, value);
        if (exhausted_) return;
      }
      // Depth first, in the order written: earlier sources win over later.
      for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
        // Pushed in reverse because pending is popped from the back: for sources A, B the stack
        // becomes B, A and A is walked first. If A has merges of its own, they are pushed on top
        // and come before B.
        if (merged.insert(*it).second) pending.push_back(*it);
      }
    }
  }

  // The document itself must be a mapping (or empty).
  Result<void> Finish() {
    // Checked ahead of the errors, since a walk cut short has an incomplete list of them.
    if (exhausted_) {
      return Error::Plain("yaml: document expands too far through aliases");
    }
    if (errors_.empty()) return OkStatus();
    std::string message = "yaml: config errors:";
    for (const std::string& e : errors_) message += "\n  " + e;
    return Error::Plain(std::move(message));
  }

 private:
  // Resolves an alias and counts the visit; null for an empty value or when
  // the budget is spent.
  const Node* visit(const Node* node) {
    // Charged before resolving, so each use of a shared node costs budget, not just the first one.
    if (!charge()) return nullptr;
    node = node->Resolve();
    return node->kind == NodeKind::Null ? nullptr : node;
  }

  bool charge() {
    if (exhausted_) return false;
    if (budget_ == 0) {
      exhausted_ = true;
      return false;
    }
    --budget_;
    return true;
  }

  // Takes the value of one "<<" and appends the mappings it names, in written order. A bad list
  // item is reported and the rest are still taken. The reported line is where the value or item
  // stands, not that of the node behind an alias.
  void mergeSources(const Node* value, std::vector<const Node*>& out) {
    const Node* v = value->Resolve();
    if (v->kind == NodeKind::Mapping) {
      out.push_back(v);
      return;
    }
    if (v->kind == NodeKind::Sequence) {
      for (const Node* item : v->children) {
        const Node* m = item->Resolve();
        if (m->kind == NodeKind::Mapping) {
          out.push_back(m);
        } else {
          report(item->line, "\"<<\" merges only mappings, found " + std::string(kindName(m->kind)));
        }
      }
      return;
    }
    report(value->line, "\"<<\" needs a mapping or a list of mappings, found " +
                            std::string(kindName(v->kind)));
  }

  void checkDuplicates(const Node* map) {
    // A mapping used through several aliases or merges is checked just once.
    if (!checked_.insert(map).second) return;
    std::unordered_map<std::string, int> first;
    const auto& kids = map->children;
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      const Node* key = kids[i]->Resolve();
      if (key->kind != NodeKind::Scalar) continue;
      auto [it, fresh] = first.emplace(key->text, kids[i]->line);
      if (!fresh) {
        report(kids[i]->line, "key " + Quote(key->text) + " already given at line " +
                                  std::to_string(it->second));
      }
    }
  }

  // Callers pass the node after visit, so for an alias the line is that of the anchored node.
  void wrongKind(const Node* node, std::string_view what, std::string_view expected) {
    report(node->line, std::string(what) + " expects " + std::string(expected) + ", found " +
                           std::string(kindName(node->kind)));
  }

  // A node shared through aliases would report the same fault once per use.
  void report(int line, std::string message) {
    std::string e = "line " + std::to_string(line) + ": " + message;
    if (reported_.insert(e).second) errors_.push_back(std::move(e));
  }

  size_t budget_;
  bool exhausted_ = false;
  std::vector<std::string> errors_;
  // Holds the finished messages, line number included, so the same fault on two different lines is
  // still reported twice.
  std::unordered_set<std::string> reported_;
  std::unordered_set<const Node*> checked_;
};

std::string keyField(const std::string& key) { return Quote(key); }

// The Seconds overload is chosen by the type of the field: the int field here takes whole seconds
// and may be 0, while the double fields of the database section take fractions and must be above
// 0.
void readServer(Decoder& d, const Node* node, ServerConfig& s) {
  d.Mapping(node, "\"server\"", [&](const std::string& key, const Node* v) {
    if (key == "bind_address") d.Text(v, keyField(key), s.BindAddress);
    else if (key == "public_url") d.Text(v, keyField(key), s.PublicURL);
    else if (key == "redaction_text") d.Text(v, keyField(key), s.Redaction);
    else if (key == "auth_cache_seconds") d.Seconds(v, keyField(key), s.AuthCacheSeconds);
    else if (key == "max_body_bytes") d.Count(v, keyField(key), s.MaxBodyBytes);
  });
}

void readDatabase(Decoder& d, const Node* node, DatabaseConfig& db) {
  d.Mapping(node, "\"database\"", [&](const std::string& key, const Node* v) {
    if (key == "url") d.Text(v, keyField(key), db.URL);
    else if (key == "pool_size") d.WholeNumber(v, keyField(key), 1, db.PoolSize);
    else if (key == "pool_wait_seconds") d.Seconds(v, keyField(key), db.PoolWaitSeconds);
    else if (key == "pool_idle_seconds") d.Seconds(v, keyField(key), db.PoolIdleSeconds);
    else if (key == "pool_min_idle") d.WholeNumber(v, keyField(key), 0, db.PoolMinIdle);
  });
}

void readUsers(Decoder& d, const Node* node, std::vector<User>& users) {
  d.List(node, "\"users\"", [&](const Node* entry) {
    // The element is added before its entry is read, so an empty list item leaves a User with
    // blank fields. The reference stays valid because nothing is added to users until the entry
    // has been read.
    User& u = users.emplace_back();
    d.Mapping(entry, "an entry of \"users\"", [&](const std::string& key, const Node* v) {
      if (key == "name") d.Text(v, keyField(key), u.Name);
      else if (key == "password") d.Text(v, keyField(key), u.Password);
      else if (key == "password_cmd") d.Text(v, keyField(key), u.PasswordCmd);
    });
  });
}

void readAccess(Decoder& d, const Node* node, std::vector<Access>& grants) {
  d.List(node, "\"access\"", [&](const Node* entry) {
    Access& a = grants.emplace_back();
    d.Mapping(entry, "an entry of \"access\"", [&](const std::string& key, const Node* v) {
      if (key == "user") d.Text(v, keyField(key), a.User);
      else if (key == "mode") d.Text(v, keyField(key), a.Mode);
    });
  });
}

void readCalendars(Decoder& d, const Node* node, std::vector<Calendar>& calendars) {
  d.List(node, "\"calendars\"", [&](const Node* entry) {
    // The nested access list goes into this calendar's own vector, so c is not moved while it is
    // being filled.
    Calendar& c = calendars.emplace_back();
    d.Mapping(entry, "an entry of \"calendars\"", [&](const std::string& key, const Node* v) {
      if (key == "id") d.Text(v, keyField(key), c.ID);
      else if (key == "owner") d.Text(v, keyField(key), c.Owner);
      else if (key == "access") readAccess(d, v, c.Access);
    });
  });
}

}  // namespace

void Config::setDefaults() {
  if (Server.BindAddress.empty()) Server.BindAddress = kDefaultBindAddress;
  if (Server.Redaction.empty()) Server.Redaction = kDefaultRedaction;
  // Zero can only mean that the key was not given, as Count refuses a written 0.
  if (Server.MaxBodyBytes == 0) Server.MaxBodyBytes = kDefaultMaxBodyBytes;
  if (Database.URL.empty()) Database.URL = kDefaultDatabaseURL;
}

Result<Config> ParseConfig(std::string_view text) {
  auto tree = yaml::ParseFirstDocument(text);
  if (!tree) return tree.error();

  Config config;
  // The budget follows the node count of the tree. The tree must outlive the walk, because the
  // Decoder and the callbacks hold plain pointers into it.
  Decoder d(tree->size());
  d.Mapping(tree->root(), "the file", [&](const std::string& key, const Node* v) {
    if (key == "server") readServer(d, v, config.Server);
    else if (key == "database") readDatabase(d, v, config.Database);
    else if (key == "users") readUsers(d, v, config.Users);
    else if (key == "calendars") readCalendars(d, v, config.Calendars);
  });
  // Has to come before setDefaults: up to here config may be only partly filled.
  if (auto done = d.Finish(); !done) return done.error();
  config.setDefaults();
  return config;
}

Result<Config> Load(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  return ParseConfig(*text);
}

}  // namespace orrery
