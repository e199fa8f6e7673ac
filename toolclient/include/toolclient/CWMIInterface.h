// One instance of a single-test class in "root\QEVV1" through one WMI connection: found by its
// ID or made anew, its properties set and read, written back on Put. The typed wrappers of the
// five single-test classes are built on it.
#pragma once

#include <memory>
#include <string>

#include "platform/com/variant.h"
#include "platform/types.h"

class CCWMIAccess;

inline constexpr const char* SINGLE_TEST_NAMESPACE = "root\\QEVV1";

class CWMIInterface {
 public:
  static constexpr std::size_t kPathSize = 256;
  static constexpr std::size_t kPropertyBuffer = 256;

  // Connects and spawns a new instance of the class, nothing set or written; the path is
  // "NULL". Valid once connected.
  explicit CWMIInterface(LPCSTR class_name);
  // Connects and looks for the instance with this ID. A found instance becomes the current one
  // and is not valid: a wrapper that merely found an instance writes nothing into it when it
  // goes. Otherwise a new instance with the ID is written and read back; valid when every step
  // succeeded. The older revision (ToolProfile) always writes a new instance with the ID. A new
  // instance that finds no room is kept here, unwritten, with its path: valid, written once
  // there is room.
  CWMIInterface(LPCSTR class_name, DWORD id);
  // An instance whose last write found no room goes to the program's RecordBacklog, to be
  // written once there is room.
  virtual ~CWMIInterface();
  CWMIInterface(const CWMIInterface&) = delete;
  CWMIInterface& operator=(const CWMIInterface&) = delete;

  // Changes the current instance only; nothing reaches WMI before Put. 32-bit values are
  // written as VT_I4, 16-bit values as VT_I2.
  HRESULT SetProperty(LPCSTR name, LPCSTR value);
  HRESULT SetProperty(LPCSTR name, LONG value);
  HRESULT SetProperty(LPCSTR name, DWORD value);
  HRESULT SetProperty(LPCSTR name, SHORT value);
  HRESULT SetProperty(LPCSTR name, WORD value);
  // Writes the current instance (create or update). A write that finds no room leaves the
  // instance unwritten until a later one succeeds, or until the backlog writes it. The records
  // kept from before are tried first.
  HRESULT Put();
  // Whether the last write of the instance found no room.
  bool IsUnwritten() const { return m_bUnwritten; }

  // The property as text in a 256-byte buffer of the calling thread, valid until its next
  // call: numbers as "%ld", strings cut to 255 bytes, null as "", any other type as
  // "CWMIInterface::GetProperty _variant_t.vt not defined!!!"; "" when the read fails.
  LPCSTR GetProperty(LPCSTR name);
  // A 16-bit or 32-bit property as a number; 0 for other types and failed reads.
  LONG GetIntProperty(LPCSTR name);

  // The instance's __PATH once known, else "NULL".
  LPCSTR GetPath() const { return m_szPath; }
  BOOL IsValid() const { return m_bValid; }
  // The result of the constructor's steps (a failing HRESULT when there is no instance).
  HRESULT GetStatus() const { return m_hrStatus; }
  // Makes the wrapper the owner of a found instance, so that it writes its final values when
  // it goes (for the run that has rewritten the instance).
  void Claim() { m_bValid = m_hrStatus == S_OK ? TRUE : FALSE; }
  // The opposite: the wrapper writes nothing when it goes, and keeps nothing for later.
  void Disown() {
    m_bValid = FALSE;
    m_bUnwritten = false;
  }

 protected:
  bool Tracing() const { return m_bTrace; }

 private:
  HRESULT Connect();
  HRESULT ReadPath();
  HRESULT CreateWithId(LPCSTR class_name, DWORD id);
  HRESULT Set(LPCSTR name, VARIANT& value);

  char m_szPath[kPathSize];
  std::unique_ptr<CCWMIAccess> m_pWMI;
  BOOL m_bValid = FALSE;
  HRESULT m_hrStatus = S_OK;
  bool m_bTrace = true;
  bool m_bUnwritten = false;
};
