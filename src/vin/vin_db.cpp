/*
 * Wraps SQLite for read-only use, with one connection per thread and a statement cache in each
 * connection. VinDatabase::Conn finds or opens the calling thread's connection, Prepare lends out
 * a statement from the cache, and the Query binds, steps and reads columns, giving the statement
 * back when it is destroyed. A Query must therefore end before its Connection, and a Connection
 * pointer must not outlive the VinDatabase or move to another thread.
 */
#include "vin/vin_db.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "vin/vin_strings.hpp"

namespace tw::vin {

namespace {

// A counter, not the object's address, identifies a database, so an old thread entry cannot match
// a new database built at the same address.
std::atomic<uint64_t> nextDatabaseId{1};

// Connections of this thread, by database id. Entries of closed databases expire.
thread_local std::unordered_map<uint64_t, std::weak_ptr<Connection>> threadConnections;

std::string floatText(double d) { return fmt::format("{}", d); }

}  // namespace

// ---- Query ----

Query::~Query() {
  // Reset and cleared before it is given back, so the next borrower starts at the first row and
  // without old bindings.
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (inUse_) *inUse_ = false;
  else sqlite3_finalize(stmt_);  // a private copy made while the cached one was busy
}

Query& Query::Bind(int index, int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}

Query& Query::Bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before Step.
  sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

// True means a row is ready to be read and false means the rows have ended; anything else is a
// failure with the connection's message.
Result<bool> Query::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

Error Query::scanError(int col, std::string what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, name ? name : "", what));
}

bool Query::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Integers are returned directly. Floats and texts both go through parseDecimalInt, so that
// function decides what counts as a whole number instead of a cast cutting off a fraction.
Result<int64_t> Query::Int(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_NULL:
      return Fail(scanError(col, "converting NULL to int64 is unsupported"));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, col);
      std::string t = floatText(d);
      if (auto v = parseDecimalInt(t)) return *v;
      return Fail(scanError(col, fmt::format("converting driver.Value type float64 (\"{}\") to a int64: invalid syntax", t)));
    }
    default: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      // The bytes are counted after sqlite3_column_text, since that call may convert the value and
      // change its length. The pointer can be null for an empty blob, hence the fallback to "".
      std::string_view t(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
      if (auto v = parseDecimalInt(t)) return *v;
      return Fail(scanError(col, fmt::format("converting driver.Value type string (\"{}\") to a int64: invalid syntax", t)));
    }
  }
}

Result<std::optional<int64_t>> Query::OptInt(int col) const {
  if (IsNull(col)) return std::optional<int64_t>{};
  auto v = Int(col);
  if (!v) return Fail(v.error());
  return std::optional<int64_t>{*v};
}

Result<std::string> Query::Text(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL:
      return Fail(scanError(col, "converting NULL to string is unsupported"));
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT:
      return floatText(sqlite3_column_double(stmt_, col));
    default: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
    }
  }
}

Result<std::optional<std::string>> Query::OptText(int col) const {
  if (IsNull(col)) return std::optional<std::string>{};
  auto v = Text(col);
  if (!v) return Fail(v.error());
  return std::optional<std::string>{std::move(*v)};
}

// ---- Connection ----

Connection::~Connection() {
  // The cached statements are finalized first, as sqlite3_close_v2 would otherwise keep the
  // connection open until they are gone.
  for (auto& [sql, e] : stmts_)
    if (e.stmt) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

std::string Connection::LastError() const { return sqlite3_errmsg(db_); }

// Caches by the exact SQL text, so values belong in bindings; text with values written into it
// would add an entry for each one. A failed prepare is remembered as well: later calls with the
// same text return the stored error without trying again.
Result<Query> Connection::Prepare(const std::string& sql) {
  auto [it, fresh] = stmts_.try_emplace(sql);
  Entry& e = it->second;
  if (fresh) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                           nullptr) != SQLITE_OK) {
      e.error = sqlite3_errmsg(db_);
      if (s) sqlite3_finalize(s);
    } else {
      e.stmt = s;
    }
  }
  if (!e.stmt) return Fail(Error(e.error).Mark(ErrStatementUnavailable));
  if (!e.inUse) {
    e.inUse = true;
    // The Query gets the address of the entry's flag and clears it on destruction, which makes the
    // statement free again.
    return Query(e.stmt, &e.inUse);
  }
  // The cached statement is busy further up this thread's stack: use a copy.
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    std::string err = sqlite3_errmsg(db_);
    if (s) sqlite3_finalize(s);
    return Fail(err);
  }
  // The null flag tells the destructor that this statement is its own to finalize.
  return Query(s, nullptr);
}

// ---- VinDatabase ----

VinDatabase::VinDatabase(std::string path) : id_(nextDatabaseId++), path_(std::move(path)) {}

VinDatabase::~VinDatabase() {
  // No thread uses a connection once the database itself is gone.
  std::lock_guard lk(mu_);
  conns_.clear();
}

Result<std::unique_ptr<Connection>> VinDatabase::openConnection(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's locking within a connection, which relies on Conn giving each
  // thread its own.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before the close, because it belongs to the handle. A failed open
    // usually still returns a handle that has to be closed.
    std::string err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

Result<std::shared_ptr<VinDatabase>> VinDatabase::Open(const std::string& path) {
  std::shared_ptr<VinDatabase> d(new VinDatabase(path));
  // Opens this thread's connection right away, so a missing file fails here and not at the first
  // query.
  auto c = d->Conn();
  if (!c) return Fail(c.error());
  return d;
}

Result<Connection*> VinDatabase::Conn() {
  auto it = threadConnections.find(id_);
  if (it != threadConnections.end()) {
    // The lock succeeds as long as conns_ holds the connection, which it does until the database
    // is destroyed, even if the thread that opened it has ended.
    if (auto c = it->second.lock()) return c.get();  // kept alive by conns_
  }
  auto opened = openConnection(path_);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<Connection> c(std::move(*opened));
  {
    // Only the shared list needs the mutex; the map of connections is local to the thread.
    std::lock_guard lk(mu_);
    conns_.push_back(c);
  }
  // Entries of destroyed databases are dropped whenever a new connection is opened, which keeps
  // the thread's map from growing.
  std::erase_if(threadConnections, [](const auto& kv) { return kv.second.expired(); });
  threadConnections[id_] = c;
  return c.get();
}

}  // namespace tw::vin
