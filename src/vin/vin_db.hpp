// Read-only access to the vPIC SQLite file: one connection per thread, each
// with its statements prepared once and reused.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tw::vin {

// Marks a statement that cannot be prepared on this file (for example a table
// it lacks): unlike a failed step, the outcome never changes.
inline constexpr ErrorIdentity ErrStatementUnavailable{"statement unavailable"};

class Connection;

// One bound statement in use; resets itself (and clears its bindings) when it
// goes out of scope so the prepared statement can be reused.
class Query {
 public:
  Query(Query&& o) noexcept : stmt_(o.stmt_), inUse_(o.inUse_) { o.stmt_ = nullptr; }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  Query& Bind(int index, int64_t v);
  Query& Bind(int index, std::string_view v);
  // true: a row is ready; false: the result set ended.
  Result<bool> Step();

  // Column readers with the conversions of a typed scan: a NULL fails for the
  // plain forms and gives nullopt for the optional ones; text converts to an
  // integer only when it reads as one.
  Result<int64_t> Int(int col) const;
  Result<std::optional<int64_t>> OptInt(int col) const;
  Result<std::string> Text(int col) const;
  Result<std::optional<std::string>> OptText(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Connection;
  // inUse: the cached statement's busy flag, or nullptr for a private copy.
  Query(sqlite3_stmt* s, bool* inUse) : stmt_(s), inUse_(inUse) {}
  Error scanError(int col, std::string what) const;
  sqlite3_stmt* stmt_;
  bool* inUse_;
};

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The statement for this SQL text, prepared on first use. A statement that
  // failed to prepare keeps failing with the same text (the file never changes).
  Result<Query> Prepare(const std::string& sql);
  std::string LastError() const;

 private:
  friend class VinDatabase;
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
    std::string error;
  };
  std::unordered_map<std::string, Entry> stmts_;
};

// The shared handle of the vPIC file. Safe to use from any number of threads:
// each thread gets its own read-only connection on first use.
class VinDatabase {
 public:
  // Opens the file read-only and checks the connection.
  static Result<std::shared_ptr<VinDatabase>> Open(const std::string& path);
  ~VinDatabase();
  VinDatabase(const VinDatabase&) = delete;
  VinDatabase& operator=(const VinDatabase&) = delete;

  // The calling thread's connection.
  Result<Connection*> Conn();
  const std::string& Path() const { return path_; }

 private:
  explicit VinDatabase(std::string path);
  static Result<std::unique_ptr<Connection>> openConnection(const std::string& path);

  uint64_t id_;
  std::string path_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> conns_;
};

}  // namespace tw::vin
