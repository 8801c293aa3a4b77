#include "store/db/pg/pool.h"

#include <poll.h>

#include <algorithm>
#include <charconv>

namespace orrery {
namespace {

constexpr std::string_view kMask = "xxxxx";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Masks the value after every "password=" up to the end of that value.
void maskPasswordKeyword(std::string& s, char valueEnd) {
  size_t pos = 0;
  while ((pos = s.find("password", pos)) != std::string::npos) {
    size_t i = pos + 8;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size() || s[i] != '=') {
      pos = i;
      continue;
    }
    ++i;
    while (valueEnd == ' ' && i < s.size() && s[i] == ' ') ++i;
    size_t end = i;
    if (valueEnd == ' ' && end < s.size() && s[end] == '\'') {
      ++end;
      while (end < s.size() && s[end] != '\'') end += (s[end] == '\\') ? 2 : 1;
      end = std::min(end + 1, s.size());
    } else {
      while (end < s.size() && s[end] != valueEnd) ++end;
    }
    s.replace(i, end - i, kMask);
    pos = i + kMask.size();
  }
}

// The password text as written in the URL, or "".
std::string uriPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The user info ends at the last "@" before the query: a password holding
  // a stray "/" or "@" must still be found.
  size_t at = rest.rfind('@', rest.find('?'));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = rest.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(userinfo.substr(colon + 1));
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool validPortList(std::string_view ports) {
  while (true) {
    size_t comma = ports.find(',');
    std::string_view p = ports.substr(0, comma);
    if (!p.empty()) {
      int v = 0;
      auto r = std::from_chars(p.data(), p.data() + p.size(), v);
      if (r.ec != std::errc() || r.ptr != p.data() + p.size() || v < 1 || v > 65535) return false;
    }
    if (comma == std::string_view::npos) return true;
    ports.remove_prefix(comma + 1);
  }
}

// An idle connection whose server side has gone (terminated backend, server
// restart) has a readable socket: the farewell message or EOF. Reading it
// here keeps a dead connection from failing the caller's statement.
bool stillAlive(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  if (p.fd < 0) return false;
  int n = poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0) return false;
  // The farewell and the end of the stream may come in separate reads.
  for (int i = 0; i < 4 && n > 0; ++i) {
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) return false;
    p.revents = 0;
    n = poll(&p, 1, 0);
  }
  return n == 0 && PQstatus(conn) == CONNECTION_OK;
}

// Server notices ("relation already exists, skipping") are not ours to print.
void ignoreNotice(void*, const char*) {}

}  // namespace

std::string MaskURLPassword(std::string_view url) {
  std::string s(url);
  if (startsWith(s, "postgres://") || startsWith(s, "postgresql://")) {
    std::string pw = uriPassword(s);
    if (!pw.empty()) {
      size_t start = s.find("://") + 3;
      size_t colon = s.find(':', start);
      s.replace(colon + 1, pw.size(), kMask);
    }
    size_t q = s.find('?');
    if (q != std::string::npos) {
      std::string query = s.substr(q);
      maskPasswordKeyword(query, '&');
      s = s.substr(0, q) + query;
    }
    return s;
  }
  maskPasswordKeyword(s, ' ');
  return s;
}

PgLease::PgLease(PgPool* pool, PgConnPtr conn, std::chrono::steady_clock::time_point created)
    : pool_(pool), conn_(std::move(conn)), created_(created) {}

PgLease::PgLease(PgLease&& other) noexcept
    : pool_(other.pool_),
      conn_(std::move(other.conn_)),
      created_(other.created_),
      discard_(other.discard_) {
  other.pool_ = nullptr;
}

PgLease& PgLease::operator=(PgLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    discard_ = other.discard_;
    other.pool_ = nullptr;
  }
  return *this;
}

PgLease::~PgLease() { release(); }

void PgLease::release() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_), created_, discard_);
  pool_ = nullptr;
}

Result<PgResult> PgLease::Exec(const char* sql, std::initializer_list<PgParam> params) {
  auto r = PgExec(conn_.get(), sql, params);
  if (!r && PQstatus(conn_.get()) != CONNECTION_OK) discard_ = true;
  return r;
}

Result<std::unique_ptr<PgPool>> PgPool::Create(std::string_view url, PgPoolOptions options) {
  std::string text(url);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  auto fail = [&](std::string reason) -> Error {
    // libpq may quote a piece of the URL in its reason; keep the password
    // out of it too.
    std::string pw = uriPassword(url);
    replaceAll(reason, pw, kMask);
    replaceAll(reason, percentDecode(pw), kMask);
    return Error::Plain("cannot parse `" + MaskURLPassword(url) + "`: " + reason);
  };
  if (opts == nullptr) {
    std::string reason = err ? PgOneLine(err) : "out of memory";
    if (err) PQfreemem(err);
    return fail(reason);
  }
  std::vector<std::pair<std::string, std::string>> params;
  bool hasTimeout = false;
  std::string badPort;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "connect_timeout") hasTimeout = true;
    if (key == "port" && !validPortList(o->val)) badPort = o->val;
    params.emplace_back(key, o->val);
  }
  PQconninfoFree(opts);
  if (!badPort.empty()) return fail("invalid port \"" + badPort + "\"");
  if (!hasTimeout) params.emplace_back("connect_timeout", "120");
  if (options.maxConns == 0) {
    options.maxConns = std::max<size_t>(4, std::thread::hardware_concurrency());
  }
  return std::unique_ptr<PgPool>(new PgPool(std::move(params), options));
}

PgPool::PgPool(std::vector<std::pair<std::string, std::string>> params, PgPoolOptions options)
    : params_(std::move(params)), options_(options) {
  maintainer_ = std::thread([this] { maintain(); });
}

PgPool::~PgPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stopping_.notify_all();
  maintainer_.join();
}

bool PgPool::expired(const IdleConn& c, Clock::time_point now) const {
  return now - c.created >= options_.maxLifetime || now - c.lastUsed >= options_.maxIdleTime;
}

void PgPool::maintain() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    stopping_.wait_for(lock, options_.healthCheckPeriod);
    if (stop_) break;
    std::vector<IdleConn> doomed;
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        doomed.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (!doomed.empty()) available_.notify_all();
    lock.unlock();
    doomed.clear();  // closes them without holding the lock
    lock.lock();
  }
}

Result<PgLease> PgPool::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<IdleConn> doomed;
  while (true) {
    while (!idle_.empty()) {
      IdleConn c = std::move(idle_.back());
      idle_.pop_back();
      if (expired(c, Clock::now()) || !stillAlive(c.conn.get())) {
        doomed.push_back(std::move(c));
        --open_;
        continue;
      }
      lock.unlock();
      doomed.clear();
      return PgLease(this, std::move(c.conn), c.created);
    }
    if (open_ < options_.maxConns) break;
    available_.wait(lock);
  }
  ++open_;
  peakOpen_ = std::max(peakOpen_, open_);
  lock.unlock();
  doomed.clear();

  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params_) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 0), &PQfinish);
  if (conn) PQsetNoticeProcessor(conn.get(), &ignoreNotice, nullptr);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    std::string user = conn && PQuser(conn.get()) ? PQuser(conn.get()) : "";
    std::string db = conn && PQdb(conn.get()) ? PQdb(conn.get()) : "";
    std::string reason = conn ? PgOneLine(PQerrorMessage(conn.get())) : "out of memory";
    conn.reset();
    {
      std::lock_guard<std::mutex> g(mu_);
      --open_;
    }
    available_.notify_one();
    return Error::Plain("failed to connect to `user=" + user + " database=" + db + "`: " + reason);
  }
  return PgLease(this, std::move(conn), Clock::now());
}

void PgPool::giveBack(PgConnPtr conn, Clock::time_point created, bool discard) {
  // A connection left inside a transaction or in a broken state must not
  // reach the next caller.
  bool keep = !discard && PQstatus(conn.get()) == CONNECTION_OK &&
              PQtransactionStatus(conn.get()) == PQTRANS_IDLE &&
              PQpipelineStatus(conn.get()) == PQ_PIPELINE_OFF;
  if (!keep) conn.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keep) {
      idle_.push_back(IdleConn{std::move(conn), created, Clock::now()});
    } else {
      --open_;
    }
  }
  available_.notify_one();
}

PgPool::Stats PgPool::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{open_, idle_.size(), peakOpen_, options_.maxConns};
}

}  // namespace orrery
