/*
 * Checks the texts of system error codes and the formatting of message patterns with inserts. The
 * first tests look up codes directly and through FormatMessageA, including the results for a short
 * buffer and an unknown code. The later ones feed patterns with arguments from an array, from a
 * va_list and from strings, since each source is read in its own way. The helpers Format and
 * FormatVa hide the casts that the first two need.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/message.h"

namespace {

TEST(Message, EveryPlatformCodeHasOneLineOfText) {
  const DWORD codes[] = {
      ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
      ERROR_BAD_ENVIRONMENT, ERROR_BAD_FORMAT, ERROR_INVALID_ACCESS, ERROR_INVALID_DATA,
      ERROR_OUTOFMEMORY, ERROR_INVALID_DRIVE, ERROR_NO_MORE_FILES, ERROR_WRITE_PROTECT,
      ERROR_NOT_READY, ERROR_CRC, ERROR_SEEK, ERROR_WRITE_FAULT, ERROR_READ_FAULT,
      ERROR_GEN_FAILURE, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_HANDLE_EOF,
      ERROR_HANDLE_DISK_FULL, ERROR_NOT_SUPPORTED, ERROR_BAD_NETPATH, ERROR_FILE_EXISTS,
      ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE, ERROR_OPEN_FAILED, ERROR_BUFFER_OVERFLOW,
      ERROR_DISK_FULL, ERROR_CALL_NOT_IMPLEMENTED, ERROR_SEM_TIMEOUT, ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_NAME, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, ERROR_WAIT_NO_CHILDREN,
      ERROR_NEGATIVE_SEEK, ERROR_DIR_NOT_EMPTY, ERROR_BUSY, ERROR_ALREADY_EXISTS,
      ERROR_BAD_EXE_FORMAT, ERROR_ENVVAR_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE, ERROR_BAD_PIPE,
      ERROR_PIPE_BUSY, ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED, ERROR_MORE_DATA, WAIT_TIMEOUT,
      ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY, ERROR_NOT_OWNER, ERROR_TOO_MANY_POSTS,
      ERROR_PARTIAL_COPY, ERROR_MR_MID_NOT_FOUND, ERROR_INVALID_ADDRESS, ERROR_PIPE_CONNECTED,
      ERROR_PIPE_LISTENING, ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE, ERROR_IO_PENDING,
      ERROR_NOACCESS, ERROR_CANTOPEN, ERROR_CANTREAD, ERROR_CANTWRITE, ERROR_REGISTRY_CORRUPT,
      ERROR_KEY_DELETED, ERROR_KEY_HAS_CHILDREN, ERROR_SERVICE_REQUEST_TIMEOUT,
      ERROR_SERVICE_NO_THREAD, ERROR_SERVICE_DATABASE_LOCKED, ERROR_SERVICE_ALREADY_RUNNING,
      ERROR_INVALID_SERVICE_ACCOUNT, ERROR_SERVICE_DISABLED, ERROR_SERVICE_DOES_NOT_EXIST,
      ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_NOT_ACTIVE,
      ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_EXCEPTION_IN_SERVICE,
      ERROR_SERVICE_SPECIFIC_ERROR, ERROR_PROCESS_ABORTED, ERROR_SERVICE_MARKED_FOR_DELETE,
      ERROR_SERVICE_EXISTS, ERROR_NOT_ALL_ASSIGNED, ERROR_PRIVILEGE_NOT_HELD, ERROR_INVALID_OWNER,
      ERROR_NO_TOKEN, ERROR_INVALID_FLAGS, ERROR_NO_UNICODE_TRANSLATION,
      ERROR_BAD_IMPERSONATION_LEVEL, ERROR_CANNOT_IMPERSONATE, ERROR_INVALID_WINDOW_HANDLE,
      ERROR_TIMEOUT, ERROR_RESOURCE_DATA_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND,
      ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_NOT_FOUND, ERROR_CANCELLED, ERROR_CONNECTION_REFUSED,
      ERROR_INVALID_STATE, ERROR_INVALID_LEVEL, ERROR_DEPENDENT_SERVICES_RUNNING,
      ERROR_INVALID_SERVICE_CONTROL, ERROR_CIRCULAR_DEPENDENCY, ERROR_DATABASE_DOES_NOT_EXIST,
      ERROR_SERVICE_DEPENDENCY_FAIL, ERROR_SERVICE_DEPENDENCY_DELETED, ERROR_SERVICE_NEVER_STARTED,
      ERROR_NO_SUCH_PRIVILEGE, ERROR_BAD_TOKEN_TYPE,
      // HRESULTs
      static_cast<DWORD>(E_NOTIMPL), static_cast<DWORD>(E_NOINTERFACE),
      static_cast<DWORD>(E_POINTER), static_cast<DWORD>(E_ABORT), static_cast<DWORD>(E_FAIL),
      static_cast<DWORD>(E_UNEXPECTED), static_cast<DWORD>(E_ACCESSDENIED),
      static_cast<DWORD>(E_HANDLE), static_cast<DWORD>(E_OUTOFMEMORY),
      static_cast<DWORD>(E_INVALIDARG), 0x80040154u, 0x800401F0u, 0x80010106u};
  // Each text must end in a full stop and one CR LF. The first line break being found two
  // characters before the end shows that there is no other inside.
  for (DWORD code : codes) {
    std::optional<std::string_view> text = platform::SystemMessage(code);
    ASSERT_TRUE(text.has_value()) << std::hex << code;
    EXPECT_GT(text->size(), 4u);
    EXPECT_TRUE(text->ends_with(".\r\n")) << std::hex << code;
    EXPECT_EQ(text->find_first_of("\r\n"), text->size() - 2) << std::hex << code;
  }
  // An HRESULT that wraps a Win32 code has to lead to the text of the wrapped code.
  EXPECT_EQ(platform::SystemMessage(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)),
            platform::SystemMessage(ERROR_ACCESS_DENIED));
}

TEST(Message, FromSystemAllocatesOrReportsMissingText) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. The function stores its own allocation there, and the caller must release it
  // with LocalFree.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string_view(text, length), *platform::SystemMessage(ERROR_FILE_NOT_FOUND));
  LocalFree(text);

  char small[8];
  // A text that does not fit makes the call fail with 0; it is not cut to the buffer.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, small,
                           sizeof small, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // WMI codes have their texts with the callers, not with the system.
  for (DWORD unknown : {0x00012345u, 0x80041002u}) {
    char buffer[256];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, unknown, 0, buffer, sizeof buffer,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  }
}

// Formats a pattern with an array of arguments. FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last
// parameter a pointer to DWORD_PTR values, although its type says va_list. A length of 0 becomes
// "<failed>", so a pattern with an empty result would look like an error here.
std::string Format(const char* pattern, std::vector<DWORD_PTR> args, DWORD flags = 0) {
  char buffer[256] = {};
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | flags, pattern, 0,
                     0, buffer, sizeof buffer, reinterpret_cast<va_list*>(args.data()));
  return length == 0 ? "<failed>" : std::string(buffer, length);
}

// Passes a string as an argument slot. Only the pointer is stored, so the text must live until the
// formatting is done; the callers use literals.
DWORD_PTR Text(const char* text) {
  return reinterpret_cast<DWORD_PTR>(text);
}

// The format between exclamation marks follows printf: !5s! pads "ab" on the left to five
// characters and !-4s! on the right to four. After %10 the digits are read together, so it means
// the tenth argument and not the first followed by a zero. %0 ends the text without a line break,
// and the n and * formats are refused.
TEST(Message, FromStringAppliesInsertsAndEscapes) {
  const struct {
    const char* pattern;
    std::vector<DWORD_PTR> args;
    const char* result;
  } cases[] = {
      {"%1 and %2", {Text("a"), Text("b")}, "a and b"},
      {"%2-%1-%2", {Text("a"), Text("b")}, "b-a-b"},
      {"Line%nNext", {}, "Line\r\nNext"},
      {"100%% sure%. %!", {}, "100% sure. !"},
      {"[%1!5s!][%1!-4s!]", {Text("ab")}, "[   ab][ab  ]"},
      {"Stop%0 here", {}, "Stop"},
      {"%t%1", {Text("x")}, "\tx"},
      {"%1!d! %2!04X! %3!u! %4!I64d!",
       {static_cast<DWORD_PTR>(-5), 0xAB, 7, 1ull << 40},
       "-5 00AB 7 1099511627776"},
      {"%10|%1", {Text("1"), 0, 0, 0, 0, 0, 0, 0, 0, Text("ten")}, "ten|1"},
      {"%1", {0}, "(null)"},
      {"%1!n!", {0}, "<failed>"},
      {"%1!*d!", {0}, "<failed>"},
  };
  // In the number row -5 is widened to pointer size and read back as a 32-bit int, 0xAB is padded
  // to 00AB, and 1 << 40 needs the I64 prefix to come out whole as 1099511627776.
  for (const auto& c : cases)
    EXPECT_EQ(Format(c.pattern, c.args), c.result) << c.pattern;
  // Ignoring inserts leaves %1 as written, but %n is still turned into a line break.
  EXPECT_EQ(Format("%1 stays%n", {}, FORMAT_MESSAGE_IGNORE_INSERTS), "%1 stays\r\n");
}

// Passes its variable arguments on as a real va_list, without the array flag, so that the function
// has to fetch them one by one.
DWORD FormatVa(char* buffer, DWORD size, const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_STRING, pattern, 0, 0, buffer, size, &args);
  va_end(args);
  return length;
}

TEST(Message, InsertsComeFromAVaListInTheirOrder) {
  char buffer[64];
  // Numbers refer to positions in the list, not to the order in the pattern. A va_list can only be
  // read forwards and with the right type, so the 7 of %1 must be fetched as an integer before the
  // string of %2, although %2 is printed first. The result has 3 + 1 + 1 + 1 + 5 = 11 characters.
  ASSERT_EQ(FormatVa(buffer, sizeof buffer, "%2 %1!d! %3", 7, "two", "three"), 11u);
  EXPECT_STREQ(buffer, "two 7 three");

  // A pattern with an insert but no argument list is an error, not an empty insert.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "%1", 0, 0, buffer, sizeof buffer, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Message, WideFormTakesWideTextsByDefault) {
  // In the wide form a plain insert points to wide text, and !S! marks the one that is narrow. A
  // mix-up would read the bytes with the wrong character size.
  std::vector<DWORD_PTR> args = {reinterpret_cast<DWORD_PTR>(L"wide \u00E4"), Text("narrow")};
  wchar_t buffer[64];
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1 %2!S!", 0, 0,
                     buffer, 64, reinterpret_cast<va_list*>(args.data()));
  EXPECT_EQ(std::wstring(buffer, length), L"wide \u00E4 narrow");
}

// The inserts are strings, so a numeric format such as !d! has nothing valid to read and is
// refused, as is %3 when there are just two inserts.
TEST(Message, MessageTextTakesOnlyStringInserts) {
  std::vector<std::string> inserts = {"Disk 1", "failed"};
  EXPECT_EQ(platform::FormatMessageText("%1 has %2.%n", inserts), "Disk 1 has failed.\r\n");
  // "Disk 1" has six characters and is padded to eight on the right; the bar makes the two spaces
  // visible.
  EXPECT_EQ(platform::FormatMessageText("%1!-8s!|", inserts), "Disk 1  |");
  EXPECT_FALSE(platform::FormatMessageText("%1!d!", inserts));
  EXPECT_FALSE(platform::FormatMessageText("%3", inserts));
}

}  // namespace
