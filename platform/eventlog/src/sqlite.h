// Owners of a SQLite connection and of a statement, and the Win32 codes of SQLite results.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/types.h"

namespace platform::eventlog::detail {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// One prepared statement, finalised with its owner. Text and blobs are bound without copying:
// the caller keeps them alive while the statement runs.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    result_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return result_ == SQLITE_OK; }

  Statement& Bind(int index, std::int64_t value) {
    Track(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& Bind(int index, std::string_view text) {
    Track(sqlite3_bind_text(stmt_, index, text.data() != nullptr ? text.data() : "",
                            static_cast<int>(text.size()), SQLITE_STATIC));
    return *this;
  }
  Statement& BindBlob(int index, std::span<const BYTE> data) {
    static const BYTE kEmpty = 0;  // a null pointer would bind SQL NULL
    Track(sqlite3_bind_blob(stmt_, index, data.empty() ? &kEmpty : data.data(),
                            static_cast<int>(data.size()), SQLITE_STATIC));
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error (also one met while preparing or binding).
  int Step() { return result_ != SQLITE_OK ? result_ : sqlite3_step(stmt_); }

  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::span<const BYTE> Blob(int column) const {
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::span<const BYTE>() : std::span<const BYTE>(data, size);
  }
  std::string_view Text(int column) const {
    std::span<const BYTE> bytes = Blob(column);
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  void Track(int result) {
    if (result_ == SQLITE_OK)
      result_ = result;
  }
  sqlite3_stmt* stmt_ = nullptr;
  int result_ = SQLITE_OK;
};

// Runs statements without results; SQLite's result code.
inline int Execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

inline DWORD Win32FromSqlite(int result, bool writing) {
  // The shared-memory index of a log that nobody holds open is made anew at its next open;
  // on a full disk that fails, for a read as for a write.
  if (result == SQLITE_IOERR_SHMSIZE)
    return ERROR_DISK_FULL;
  switch (result & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return ERROR_INVALID_DATA;
    case SQLITE_CANTOPEN:
      return ERROR_OPEN_FAILED;
    default:
      return writing ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
  }
}

}  // namespace platform::eventlog::detail
