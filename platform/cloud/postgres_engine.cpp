#include "platform/cloud/postgres_engine.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/core/uuid.hpp"

namespace wayferry::cloud {
namespace {

std::string inQuotes(const std::string& s) { return "\u201C" + s + "\u201D"; }

// Host, port and database of a connection string, for sentences; never its password.
std::string describeServer(const std::string& connection) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return "the configured database server";
  }
  std::string host, port, dbname;
  for (auto* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "host") == 0) host = o->val;
    if (std::strcmp(o->keyword, "port") == 0) port = o->val;
    if (std::strcmp(o->keyword, "dbname") == 0) dbname = o->val;
  }
  PQconninfoFree(options);
  std::string text = "the database server " + (host.empty() ? std::string("on the local socket") : host);
  if (!port.empty()) text += " port " + port;
  if (!dbname.empty()) text += " (database " + dbname + ")";
  return text;
}

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s.empty() ? "no reason given" : s;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

CloudError badSetting(const std::string& why) {
  return CloudError(ErrorCode::invalidArguments,
                    std::string("The cloud database setting ") + PostgresEngine::kSettingVariable +
                        " is not a valid connection string: " + why + ".");
}

// "15 s", "500 ms": a time-out for sentences.
std::string describeTime(milliseconds t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " s";
  return std::to_string(t.count()) + " ms";
}

// The longest time-out: the server keeps its own in a 32-bit count of milliseconds (about 24
// days), and the call's bound is held to the same so that the clock can always add it.
constexpr milliseconds kLongestTimeout{std::numeric_limits<std::int32_t>::max()};

// A time-out in PostgreSQL's form: a whole number with an optional unit (ms, s, min, h, d);
// without one, `bareUnit`. A time past kLongestTimeout comes back as just past it, never
// overflowing on the way.
std::optional<milliseconds> parseDuration(const std::string& text, milliseconds bareUnit) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t digits = i;
  const milliseconds::rep past = kLongestTimeout.count() + 1;  // every unit is at least 1 ms
  milliseconds::rep number = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    number = std::min(past, number * 10 + (text[i] - '0'));
    ++i;
  }
  if (i == digits) return std::nullopt;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::string unit = text.substr(i);
  while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.back()))) unit.pop_back();
  struct Unit {
    const char* name;
    milliseconds length;
  };
  static constexpr Unit units[] = {{"ms", milliseconds(1)},       {"s", milliseconds(1000)},
                                   {"min", milliseconds(60000)},  {"h", milliseconds(3600000)},
                                   {"d", milliseconds(86400000)}};
  milliseconds scale = bareUnit;
  if (!unit.empty()) {
    const auto* u = std::find_if(std::begin(units), std::end(units), [&](const Unit& u) { return unit == u.name; });
    if (u == std::end(units)) return std::nullopt;
    scale = u->length;
  }
  // At most 2^31 times a day in ms, far below 2^63: the product cannot overflow.
  return std::min(milliseconds(past), scale * number);
}

struct Keyword {
  std::string key;
  std::string value;
};

// The keywords of a key=value connection string, by libpq's rules: spaces around '=' optional,
// values bare or in single quotes, backslash escapes. Nothing when it does not parse.
std::optional<std::vector<Keyword>> splitKeywords(const std::string& s) {
  std::vector<Keyword> result;
  std::size_t i = 0;
  const auto space = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  for (space(); i < s.size(); space()) {
    Keyword k;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) k.key += s[i++];
    space();
    if (k.key.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    space();
    if (i < s.size() && s[i] == '\'') {
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;  // unterminated quote
        if (s[i] == '\'') break;
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        k.value += s[i];
      }
      ++i;
    } else {
      for (; i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        k.value += s[i];
      }
    }
    result.push_back(std::move(k));
  }
  return result;
}

std::string quotedValue(const std::string& value) {
  std::string q = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ownKeyword(const std::string& key) {
  return key == "statement_timeout" || key == "lock_timeout" || key == "call_timeout";
}

// Waits until the connection's socket is ready for `events`; false when `deadline` passed first.
bool waitSocket(PGconn* conn, short events, Clock::time_point deadline) {
  for (;;) {
    const int fd = PQsocket(conn);
    if (fd < 0) return true;  // libpq's next call reports the broken connection
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

// Waits for the answer to the statement just sent, as PQexec would (the first error, else the
// last result). Nothing when `deadline` passed first; a null result when the connection broke.
std::optional<PGresult*> awaitResult(PGconn* conn, Clock::time_point deadline) {
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) return nullptr;
    if (!waitSocket(conn, POLLIN | POLLOUT, deadline)) return std::nullopt;
    if (!PQconsumeInput(conn)) return nullptr;
  }
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn)) {
      if (!waitSocket(conn, POLLIN, deadline)) {
        PQclear(kept);
        return std::nullopt;
      }
      if (!PQconsumeInput(conn)) break;  // PQgetResult reports it
    }
    PGresult* r = PQgetResult(conn);
    if (!r) return kept;
    if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(r);
    } else {
      PQclear(kept);
      kept = r;
    }
    if (PQstatus(conn) == CONNECTION_BAD && PQresultStatus(kept) == PGRES_FATAL_ERROR) return kept;
  }
}

bool validSchema(const std::string& s) {
  if (s.empty() || s.size() > 63 || !(std::islower(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

}  // namespace

// Text parameters, or binary for byte strings.
class PostgresEngine::Params {
public:
  Params& text(std::string value) {
    storage_.push_back(std::move(value));
    formats_.push_back(0);
    return *this;
  }
  Params& integer(std::int64_t value) { return text(std::to_string(value)); }
  Params& bytes(const Bytes& value) {
    storage_.emplace_back(value.begin(), value.end());
    formats_.push_back(1);
    return *this;
  }
  int count() const { return static_cast<int>(storage_.size()); }
  std::vector<const char*> values() const {
    std::vector<const char*> v;
    for (const auto& s : storage_) v.push_back(s.data());
    return v;
  }
  std::vector<int> lengths() const {
    std::vector<int> v;
    for (const auto& s : storage_) v.push_back(static_cast<int>(s.size()));
    return v;
  }
  const std::vector<int>& formats() const { return formats_; }

private:
  std::vector<std::string> storage_;
  std::vector<int> formats_;
};

// A statement's rows, in the text or the binary format (each column says which).
class PostgresEngine::Result {
public:
  explicit Result(pg_result* r) : r_(r) {}
  bool succeeded() const {
    const auto s = PQresultStatus(r_);  // a null result (lost connection) is a fatal error
    return r_ && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
  }
  std::int64_t affected() const { return std::atoll(PQcmdTuples(r_)); }
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  ~Result() { PQclear(r_); }
  int rows() const { return PQntuples(r_); }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  std::int64_t integer(int row, int col) const {
    if (!binary(col)) return std::stoll(text(row, col));
    // A big-endian two's-complement integer of 2, 4 or 8 bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
    const int n = PQgetlength(r_, row, col);
    if (n != 2 && n != 4 && n != 8) throw CloudError::withCode(ErrorCode::internalError, "a stored number could not be read");
    std::uint64_t v = (p[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return static_cast<std::int64_t>(v);
  }
  bool boolean(int row, int col) const {
    if (binary(col)) return PQgetlength(r_, row, col) == 1 && PQgetvalue(r_, row, col)[0] != 0;
    return text(row, col) == "t";
  }
  Bytes bytes(int row, int col) const {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
    if (binary(col)) return Bytes(p, p + PQgetlength(r_, row, col));
    std::size_t n = 0;
    unsigned char* raw = PQunescapeBytea(p, &n);
    if (!raw) throw CloudError::withCode(ErrorCode::internalError, "a stored record could not be read");
    Bytes b(raw, raw + n);
    PQfreemem(raw);
    return b;
  }

private:
  bool binary(int col) const { return PQfformat(r_, col) == 1; }
  pg_result* r_;
};

// BEGIN on construction, ROLLBACK unless committed.
class PostgresEngine::Transaction {
public:
  Transaction(PostgresEngine& engine, const char* begin = "BEGIN") : engine_(engine) { engine_.run(begin); }
  ~Transaction() {
    if (done_ || !engine_.conn_ || PQstatus(engine_.conn_) != CONNECTION_OK) return;
    try {
      engine_.run("ROLLBACK");
    } catch (...) {
      engine_.disconnect();  // in an unknown state: start again at the next call
    }
  }
  void commit() {
    engine_.run("COMMIT");
    done_ = true;
  }

private:
  PostgresEngine& engine_;
  bool done_ = false;
};

std::string PostgresEngine::schemaFor(const std::string& identifier) {
  std::string schema = "wf_";
  for (char c : identifier) {
    const auto u = static_cast<unsigned char>(c);
    schema += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  if (schema.size() > 63) schema.resize(63);
  return schema;
}

PostgresEngine::Settings PostgresEngine::parseSettings(const std::string& connection) {
  Settings settings;
  std::vector<Keyword> own;
  // 1. The engine's own keywords out, the rest as it was.
  const bool uri = connection.rfind("postgresql://", 0) == 0 || connection.rfind("postgres://", 0) == 0;
  if (uri) {
    const auto query = connection.find('?');
    settings.libpq = connection.substr(0, query);
    if (query != std::string::npos) {
      std::string kept;
      std::size_t start = query + 1;
      while (start <= connection.size()) {
        auto end = connection.find('&', start);
        if (end == std::string::npos) end = connection.size();
        const std::string part = connection.substr(start, end - start);
        const auto equals = part.find('=');
        const std::string key = percentDecoded(part.substr(0, equals));
        if (ownKeyword(key)) {
          own.push_back({key, equals == std::string::npos ? "" : percentDecoded(part.substr(equals + 1))});
        } else if (!part.empty()) {
          kept += (kept.empty() ? "" : "&") + part;
        }
        start = end + 1;
      }
      if (!kept.empty()) settings.libpq += "?" + kept;
    }
  } else {
    auto keywords = splitKeywords(connection);
    if (!keywords) throw badSetting("it does not parse as key=value pairs");
    for (auto& k : *keywords) {
      if (ownKeyword(k.key)) {
        own.push_back(std::move(k));
      } else {
        settings.libpq += (settings.libpq.empty() ? "" : " ") + k.key + "=" + quotedValue(k.value);
      }
    }
  }
  // 2. What is left must be libpq's.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(settings.libpq.c_str(), &error);
  if (!options) {
    const std::string why = error ? trimmed(error) : "out of memory";
    PQfreemem(error);
    throw badSetting(why);
  }
  std::optional<std::string> connectTimeout;
  for (auto* o = options; o->keyword; ++o) {
    if (o->val && std::strcmp(o->keyword, "connect_timeout") == 0) connectTimeout = o->val;
  }
  PQconninfoFree(options);
  // 3. The time-outs. None may be unbounded except the server's own two (0 turns them off).
  if (connectTimeout) {
    auto t = parseDuration(*connectTimeout, milliseconds(1000));
    if (!t || *t < milliseconds(1000) || *t > kLongestTimeout ||
        connectTimeout->find_first_not_of("0123456789 ") != std::string::npos)
      throw badSetting("connect_timeout must be a whole number of seconds, at least 1 and at most 24 days, not " +
                       inQuotes(*connectTimeout));
    settings.timeouts.connect = *t;
  }
  for (const auto& k : own) {
    auto t = parseDuration(k.value, milliseconds(1));
    const bool tooLong = t && *t > kLongestTimeout;
    if (!t || tooLong || (k.key == "call_timeout" && t->count() == 0))
      throw badSetting(k.key + " must be a time such as 10s or 500ms" + (k.key == "call_timeout" ? " (not 0)" : "") +
                       (tooLong ? ", at most 24 days" : "") + ", not " + inQuotes(k.value));
    if (k.key == "statement_timeout") settings.timeouts.statement = *t;
    if (k.key == "lock_timeout") settings.timeouts.lock = *t;
    if (k.key == "call_timeout") settings.timeouts.call = *t;
  }
  return settings;
}

std::shared_ptr<EngineContainer> PostgresEngine::open(const std::string& identifier, Options options) {
  auto settings = parseSettings(options.connection);
  auto schema = options.schema.empty() ? schemaFor(identifier) : options.schema;
  if (!validSchema(schema))
    throw CloudError::withCode(ErrorCode::invalidArguments,
                               "the schema name " + inQuotes(schema) + " may hold only a-z, 0-9 and '_'");
  auto keyFile = options.keyFile.empty() ? ValueSealer::defaultKeyFile() : options.keyFile;
  auto engine = std::make_shared<PostgresEngine>(identifier, std::move(settings), std::move(schema));
  return EngineContainer::create(identifier, std::move(engine), std::move(keyFile));
}

PostgresEngine::PostgresEngine(std::string identifier, Settings settings, std::string schema)
    : identifier_(std::move(identifier)),
      settings_(std::move(settings)),
      schema_(std::move(schema)),
      server_(describeServer(settings_.libpq)) {}

PostgresEngine::~PostgresEngine() {
  if (conn_) PQfinish(conn_);
  if (statusConn_) PQfinish(statusConn_);
}

void PostgresEngine::fail(const std::string& doing, const std::string& detail, const char* sqlState) {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    disconnect();  // start again at the next call
    throw CloudError(ErrorCode::networkFailure, "Could not reach " + server_ + ": " + detail + ".");
  }
  // The server's own time-outs (statement_timeout, lock_timeout): the connection stays usable.
  if (sqlState && (std::strcmp(sqlState, "57014") == 0 || std::strcmp(sqlState, "55P03") == 0))
    throw CloudError(ErrorCode::networkFailure, "The cloud store on " + server_ + " did not answer in time: " + detail +
                                                    " (statement_timeout " + describeTime(settings_.timeouts.statement) +
                                                    ", lock_timeout " + describeTime(settings_.timeouts.lock) + ").");
  throw CloudError(ErrorCode::internalError, "The cloud store on " + server_ + " could not " + doing + ": " + detail + ".");
}

void PostgresEngine::disconnect() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

// A cancel request on the thread that sends it; `finished` once the server has taken it (or the
// request failed).
struct PostgresEngine::CancelRequest {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

void PostgresEngine::cancelStatement() {
  // Only a statement still in flight; none while a request sent earlier has not come back (a
  // server that accepts and never answers would be sent one after another).
  if (!conn_ || PQtransactionStatus(conn_) != PQTRANS_ACTIVE) return;
  if (cancel_) {
    std::lock_guard lock(cancel_->mutex);
    if (!cancel_->finished) return;
  }
  // PQcancel connects to the server, sends the request and waits for the server to close; it has
  // no bound of its own, so it runs on a thread of its own that owns what it uses.
  PGcancel* request = PQgetCancel(conn_);
  if (!request) return;
  auto state = std::make_shared<CancelRequest>();
  try {
    std::thread([state, request] {
      char error[256];
      PQcancel(request, error, sizeof error);
      PQfreeCancel(request);
      std::lock_guard lock(state->mutex);
      state->finished = true;
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(request);  // no thread: the connection is dropped without it
    return;
  }
  cancel_ = state;
  std::unique_lock lock(state->mutex);
  state->done.wait_for(lock, std::min(settings_.timeouts.connect, settings_.timeouts.call),
                       [&] { return state->finished; });
}

void PostgresEngine::timedOut() {
  // The server may still be working on the call: it is asked to stop, then the connection is
  // dropped, the only way to stop waiting for it.
  cancelStatement();
  disconnect();
  throw CloudError(ErrorCode::networkFailure, "Could not reach " + server_ + ": no answer within " +
                                                  describeTime(settings_.timeouts.call) + " (call_timeout).");
}

PostgresEngine::Result PostgresEngine::run(const char* sql, const Params& params, bool binary) {
  const auto values = params.values();
  const auto lengths = params.lengths();
  if (!PQsendQueryParams(conn_, sql, params.count(), nullptr, values.data(), lengths.data(), params.formats().data(),
                         binary ? 1 : 0))
    fail("be used", trimmed(PQerrorMessage(conn_)));
  auto answer = awaitResult(conn_, deadline_);
  if (!answer) timedOut();
  Result r(*answer);
  if (!r.succeeded()) {
    const char* message = *answer ? PQresultErrorMessage(*answer) : PQerrorMessage(conn_);
    const char* state = *answer ? PQresultErrorField(*answer, PG_DIAG_SQLSTATE) : nullptr;
    fail("be used", trimmed(message && message[0] ? message : PQerrorMessage(conn_)), state);
  }
  return r;
}

PostgresEngine::Result PostgresEngine::run(const char* sql) { return run(sql, Params()); }

pg_conn* PostgresEngine::openConnection(Clock::time_point deadline) const {
  // 1. Start: short keepalives first, so that the setting's own values win.
  const char* keywords[] = {"keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                            "dbname", nullptr};
  const char* values[] = {"5", "2", "3", "10000", settings_.libpq.c_str(), nullptr};
  PGconn* conn = PQconnectStartParams(keywords, values, 1);
  if (!conn) throw CloudError(ErrorCode::networkFailure, "Could not reach " + server_ + ": out of memory.");
  // 2. Drive the login until it is done or the first of the two bounds passes.
  const auto connectBy = Clock::now() + settings_.timeouts.connect;
  const bool callFirst = deadline < connectBy;
  auto state = PGRES_POLLING_WRITING;
  while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (!waitSocket(conn, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, callFirst ? deadline : connectBy)) {
      PQfinish(conn);
      throw CloudError(ErrorCode::networkFailure,
                       "Could not reach " + server_ + ": no answer within " +
                           (callFirst ? describeTime(settings_.timeouts.call) + " (call_timeout)."
                                      : describeTime(settings_.timeouts.connect) + " (connect_timeout)."));
    }
    state = PQconnectPoll(conn);
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string detail = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    throw CloudError(ErrorCode::networkFailure, "Could not reach " + server_ + ": " + detail + ".");
  }
  // 3. Every later wait polls too. Server notices (e.g. "already exists, skipping") are not for
  // the user: nothing here logs.
  PQsetnonblocking(conn, 1);
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return conn;
}

void PostgresEngine::connect() {
  deadline_ = Clock::now() + settings_.timeouts.call;
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
  disconnect();
  conn_ = openConnection(deadline_);
  try {
    run("SELECT set_config('statement_timeout', $1, false), set_config('lock_timeout', $2, false)",
        Params()
            .integer(static_cast<std::int64_t>(settings_.timeouts.statement.count()))
            .integer(static_cast<std::int64_t>(settings_.timeouts.lock.count())));
    prepareSchema();
  } catch (...) {
    disconnect();
    throw;
  }
}

std::string PostgresEngine::storeID() {
  std::lock_guard lock(mutex_);
  connect();
  return storeID_;
}

std::string PostgresEngine::defaultUser() {
  std::lock_guard lock(mutex_);
  connect();
  return "_" + role_;
}

AccountStatus PostgresEngine::accountStatus() { return accountStatusAskedAt(Clock::now()); }

AccountStatus PostgresEngine::accountStatusAskedAt(Clock::time_point asked) {
  const auto deadline = asked + settings_.timeouts.call;
  const auto late = [this] {
    return CloudError(ErrorCode::networkFailure, "Could not reach " + server_ + ": no answer within " +
                                                     describeTime(settings_.timeouts.call) + " (call_timeout).");
  };
  std::lock_guard lock(statusMutex_);
  // A check that waited behind another until its time passed answers so at once; the connection
  // stays for the next one.
  if (Clock::now() >= deadline) throw late();
  const auto drop = [this] {
    if (statusConn_) PQfinish(statusConn_);
    statusConn_ = nullptr;
  };
  if (statusConn_ && PQstatus(statusConn_) != CONNECTION_OK) drop();
  if (!statusConn_) statusConn_ = openConnection(deadline);
  // One answer from the server, not only an open socket.
  if (!PQsendQuery(statusConn_, "SELECT 1")) {
    const std::string detail = trimmed(PQerrorMessage(statusConn_));
    drop();
    throw CloudError(ErrorCode::networkFailure, "Could not reach " + server_ + ": " + detail + ".");
  }
  auto answer = awaitResult(statusConn_, deadline);
  if (!answer) {
    drop();
    throw late();
  }
  const bool ok = *answer && PQresultStatus(*answer) == PGRES_TUPLES_OK;
  PQclear(*answer);
  if (!ok) {
    const std::string detail = trimmed(PQerrorMessage(statusConn_));
    drop();
    throw CloudError(ErrorCode::networkFailure, "Could not reach " + server_ + ": " + detail + ".");
  }
  return AccountStatus::available;
}

void PostgresEngine::prepareSchema() {
  // 1. Work in the container's schema; make it on first use. One client at a time makes it.
  run("SELECT set_config('search_path', $1, false)", Params().text(schema_));
  {
    auto who = run("SELECT session_user");
    role_ = who.text(0, 0);
  }
  Transaction t(*this);
  run("SELECT pg_advisory_xact_lock(hashtext('wayferry-cloud-schema'))");
  char* quoted = PQescapeIdentifier(conn_, schema_.c_str(), schema_.size());
  if (!quoted) fail("be prepared", trimmed(PQerrorMessage(conn_)));
  const std::string createSchema = std::string("CREATE SCHEMA IF NOT EXISTS ") + quoted;
  PQfreemem(quoted);
  run(createSchema.c_str());
  run("CREATE TABLE IF NOT EXISTS meta (key text PRIMARY KEY, value text NOT NULL)");

  // 2. Judge what is there: ours and not newer, or empty.
  auto meta = run("SELECT key, value FROM meta WHERE key IN ('schema_version', 'store_id', 'container')");
  std::string version, store, container;
  for (int i = 0; i < meta.rows(); ++i) {
    const auto key = meta.text(i, 0);
    if (key == "schema_version") version = meta.text(i, 1);
    if (key == "store_id") store = meta.text(i, 1);
    if (key == "container") container = meta.text(i, 1);
  }
  if (version.empty()) {
    run("CREATE SEQUENCE incarnations");
    run("CREATE TABLE zones (owner text NOT NULL, name text NOT NULL, incarnation bigint NOT NULL, "
        "last_position bigint NOT NULL, deleted boolean NOT NULL, PRIMARY KEY (owner, name))");
    run("CREATE TABLE records (owner text NOT NULL, zone text NOT NULL, name text NOT NULL, record_type text NOT NULL, "
        "change_tag text NOT NULL, position bigint NOT NULL, deleted boolean NOT NULL, fields bytea NOT NULL, "
        "PRIMARY KEY (owner, zone, name))");
    run("CREATE INDEX records_by_position ON records (owner, zone, position)");
    store = newUUIDString();
    container = identifier_;
    run("INSERT INTO meta (key, value) VALUES ('schema_version', $1), ('store_id', $2), ('container', $3)",
        Params().integer(kSchemaVersion).text(store).text(container));
  } else {
    long long number = 0;
    try {
      number = std::stoll(version);
    } catch (...) {
      number = 0;
    }
    if (number > kSchemaVersion)
      throw CloudError(ErrorCode::internalError, "The cloud store on " + server_ + " (schema " + schema_ +
                                                     ") was written by a newer version of Wayferry (schema " + version +
                                                     "; this version reads schema " + std::to_string(kSchemaVersion) +
                                                     "). It was left untouched; update Wayferry to use it.");
    if (number < 1 || store.empty() || container != identifier_)
      throw CloudError(ErrorCode::internalError, "The schema " + schema_ + " on " + server_ +
                                                     " does not hold the Wayferry cloud store of " + inQuotes(identifier_) +
                                                     "; it was left untouched.");
    // Schema 2 adds only the key check value, a row of meta written when a key is first judged.
    if (number < kSchemaVersion)
      run("UPDATE meta SET value = $1 WHERE key = 'schema_version'", Params().integer(kSchemaVersion));
  }
  t.commit();
  storeID_ = store;
}

PostgresEngine::ZoneRow PostgresEngine::lockLiveZone(const std::string& owner, const std::string& zone) {
  auto r = run("SELECT incarnation, last_position, deleted FROM zones WHERE owner = $1 AND name = $2 FOR UPDATE",
               Params().text(owner).text(zone));
  if (r.rows() == 0) throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone));
  if (r.boolean(0, 2)) throw CloudError::withCode(ErrorCode::userDeletedZone, inQuotes(zone));
  return ZoneRow{r.integer(0, 0), r.integer(0, 1)};
}

void PostgresEngine::saveZone(const std::string& owner, const std::string& zone) {
  std::lock_guard lock(mutex_);
  connect();
  Transaction t(*this);
  // A zone made again gets a new incarnation; a live zone is left as it is, also when another
  // client makes it at the same moment.
  run("INSERT INTO zones (owner, name, incarnation, last_position, deleted) "
      "VALUES ($1, $2, nextval('incarnations'), 0, false) "
      "ON CONFLICT (owner, name) DO UPDATE SET incarnation = nextval('incarnations'), last_position = 0, deleted = false "
      "WHERE zones.deleted",
      Params().text(owner).text(zone));
  t.commit();
}

void PostgresEngine::deleteZone(const std::string& owner, const std::string& zone) {
  std::lock_guard lock(mutex_);
  connect();
  Transaction t(*this);
  try {
    lockLiveZone(owner, zone);
  } catch (const CloudError& e) {
    if (e.code() == ErrorCode::userDeletedZone) throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone));
    throw;
  }
  run("DELETE FROM records WHERE owner = $1 AND zone = $2", Params().text(owner).text(zone));
  run("UPDATE zones SET deleted = true WHERE owner = $1 AND name = $2", Params().text(owner).text(zone));
  t.commit();
}

ZoneChangesSlice PostgresEngine::zoneChanges(const std::string& owner, const std::string& zone,
                                             std::optional<ZonePosition> since, std::size_t limit) {
  std::lock_guard lock(mutex_);
  connect();
  Transaction t(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  auto z = run("SELECT incarnation, last_position, deleted FROM zones WHERE owner = $1 AND name = $2",
               Params().text(owner).text(zone));
  if (z.rows() == 0) throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone));
  if (z.boolean(0, 2)) throw CloudError::withCode(ErrorCode::userDeletedZone, inQuotes(zone));
  const ZoneRow row{z.integer(0, 0), z.integer(0, 1)};
  if (since && since->incarnation != row.incarnation)
    throw CloudError::withCode(ErrorCode::changeTokenExpired, inQuotes(zone));
  const std::int64_t after = since ? since->position : 0;
  const std::int64_t baseline = since ? since->baseline : row.lastPosition;
  auto r = run("SELECT name, record_type, change_tag, position, deleted, fields FROM records "
               "WHERE owner = $1 AND zone = $2 AND position > $3 AND (NOT deleted OR position > $4) "
               "ORDER BY position LIMIT $5",
               Params().text(owner).text(zone).integer(after).integer(baseline).integer(static_cast<std::int64_t>(limit) + 1),
               true);
  ZoneChangesSlice slice;
  const int rows = r.rows();
  const int taken = std::min<int>(rows, static_cast<int>(limit));
  slice.moreComing = rows > taken;
  slice.modified.reserve(static_cast<std::size_t>(taken));
  for (int i = 0; i < taken; ++i) {
    if (r.boolean(i, 4)) {
      slice.deleted.push_back(r.text(i, 0));
    } else {
      slice.modified.push_back(StoredRecord{r.text(i, 1), r.text(i, 0), r.text(i, 2), r.bytes(i, 5)});
    }
  }
  slice.end = ZonePosition{row.incarnation, slice.moreComing ? r.integer(taken - 1, 3) : row.lastPosition, baseline};
  t.commit();
  return slice;
}

std::int64_t PostgresEngine::nextPosition(const std::string& zone, const ZoneRow& row) const {
  if (row.lastPosition == std::numeric_limits<std::int64_t>::max())
    throw CloudError(ErrorCode::internalError, "The zone " + inQuotes(zone) + " on " + server_ +
                                                   " has used every change position; no more changes can be saved.");
  return row.lastPosition + 1;
}

StoredRecord PostgresEngine::fetch(const std::string& owner, const std::string& zone, const std::string& name) {
  std::lock_guard lock(mutex_);
  connect();
  auto r = run("SELECT z.deleted, r.record_type, r.change_tag, r.fields FROM zones z "
               "LEFT JOIN records r ON r.owner = z.owner AND r.zone = z.name AND r.name = $3 AND NOT r.deleted "
               "WHERE z.owner = $1 AND z.name = $2",
               Params().text(owner).text(zone).text(name), true);
  if (r.rows() == 0) throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone));
  if (r.boolean(0, 0)) throw CloudError::withCode(ErrorCode::userDeletedZone, inQuotes(zone));
  if (r.null(0, 1)) throw CloudError::withCode(ErrorCode::unknownItem, inQuotes(name));
  return StoredRecord{r.text(0, 1), name, r.text(0, 2), r.bytes(0, 3)};
}

std::string PostgresEngine::save(const std::string& owner, const std::string& zone, const StoredRecord& record,
                                 SaveMode mode) {
  std::lock_guard lock(mutex_);
  connect();
  Transaction t(*this);
  // 1. The zone's row lock: every other write in this zone waits until this one commits.
  const auto row = lockLiveZone(owner, zone);
  // 2. The change-tag check sees the newest committed version.
  if (mode == SaveMode::checkTag) {
    auto r = run("SELECT change_tag FROM records WHERE owner = $1 AND zone = $2 AND name = $3 AND NOT deleted",
                 Params().text(owner).text(zone).text(record.recordName));
    const bool live = r.rows() > 0;
    const bool matches = record.changeTag.empty() ? !live : live && r.text(0, 0) == record.changeTag;
    if (!matches) throw CloudError::withCode(ErrorCode::serverRecordChanged, inQuotes(record.recordName));
  }
  // 3. The write at the zone's next position.
  const std::int64_t position = nextPosition(zone, row);
  const auto tag = makeChangeTag({row.incarnation, position});
  run("UPDATE zones SET last_position = $3 WHERE owner = $1 AND name = $2",
      Params().text(owner).text(zone).integer(position));
  run("INSERT INTO records (owner, zone, name, record_type, change_tag, position, deleted, fields) "
      "VALUES ($1, $2, $3, $4, $5, $6, false, $7) ON CONFLICT (owner, zone, name) DO UPDATE SET "
      "record_type = EXCLUDED.record_type, change_tag = EXCLUDED.change_tag, position = EXCLUDED.position, "
      "deleted = false, fields = EXCLUDED.fields",
      Params().text(owner).text(zone).text(record.recordName).text(record.recordType).text(tag).integer(position).bytes(
          record.fields));
  t.commit();
  return tag;
}

void PostgresEngine::remove(const std::string& owner, const std::string& zone, const std::string& name) {
  std::lock_guard lock(mutex_);
  connect();
  Transaction t(*this);
  const auto row = lockLiveZone(owner, zone);
  const std::int64_t position = nextPosition(zone, row);
  auto r = run("UPDATE records SET deleted = true, position = $4, change_tag = '', fields = ''::bytea "
               "WHERE owner = $1 AND zone = $2 AND name = $3 AND NOT deleted",
               Params().text(owner).text(zone).text(name).integer(position));
  if (r.affected() == 0) throw CloudError::withCode(ErrorCode::unknownItem, inQuotes(name));
  run("UPDATE zones SET last_position = $3 WHERE owner = $1 AND name = $2",
      Params().text(owner).text(zone).integer(position));
  t.commit();
}

std::optional<Bytes> PostgresEngine::keyCheck() {
  std::lock_guard lock(mutex_);
  connect();
  auto r = run("SELECT decode(value, 'hex') FROM meta WHERE key = 'key_check'");
  if (r.rows() == 0) return std::nullopt;
  return r.bytes(0, 0);
}

Bytes PostgresEngine::recordKeyCheck(const Bytes& check) {
  std::lock_guard lock(mutex_);
  connect();
  Transaction t(*this);
  run("INSERT INTO meta (key, value) VALUES ('key_check', encode($1, 'hex')) ON CONFLICT (key) DO NOTHING",
      Params().bytes(check));
  auto r = run("SELECT decode(value, 'hex') FROM meta WHERE key = 'key_check'");
  auto held = r.bytes(0, 0);
  t.commit();
  return held;
}

std::vector<SampledRecord> PostgresEngine::sampleRecords(std::size_t limit) {
  std::lock_guard lock(mutex_);
  connect();
  auto r = run("SELECT owner, zone, name, record_type, change_tag, fields FROM records WHERE NOT deleted "
               "ORDER BY position LIMIT $1",
               Params().integer(static_cast<std::int64_t>(limit)));
  std::vector<SampledRecord> samples;
  for (int i = 0; i < r.rows(); ++i)
    samples.push_back(SampledRecord{r.text(i, 0), r.text(i, 1), StoredRecord{r.text(i, 3), r.text(i, 2), r.text(i, 4), r.bytes(i, 5)}});
  return samples;
}

}  // namespace wayferry::cloud
