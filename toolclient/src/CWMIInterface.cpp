// One single-test instance through CCWMIAccess: connect, find or make, set, read, write.
#include "toolclient/CWMIInterface.h"

#include <cstdio>

#include "cclib/CCWMIAccess.h"
#include "framework_trace.h"
#include "platform/com/ptr.h"
#include "platform/com/variant.h"
#include "platform/private_files.h"
#include "text_util.h"
#include "toolclient/RecordBacklog.h"
#include "toolclient/ToolProgram.h"

namespace {

using platform::com::ComVariant;

// GetProperty returns this text as if it were the value, so a caller sees it in place of data when
// the variant has a type without a case of its own.
constexpr const char* kUndefinedType = "CWMIInterface::GetProperty _variant_t.vt not defined!!!";

// The older revision writes no trace lines and always makes a new instance for an ID.
bool StandardRevision() {
  // Profile() hands back a copy taken under the program's lock, so each call sees the profile as
  // it is at that moment.
  return toolclient::ToolProgram::Instance().Profile().records ==
         toolclient::RecordRevision::kStandard;
}

// Whether the WMI service says the system stored the connection's current instance. Anyone the
// machine is opened to can store an instance under an ID a run will take; what they put into it
// is no record of the run.
bool CurrentIsTheSystems(CCWMIAccess& wmi) {
  ComVariant owner, number;
  // An owner that cannot be read, is null or does not convert to a number counts as not the
  // system's, and the caller then makes a new instance. The conversion to VT_UI4 accepts whichever
  // numeric or text form the property arrives in.
  if (FAILED(wmi.GetProperty("__OWNER", &owner)) || owner.vt == VT_NULL || owner.vt == VT_EMPTY ||
      FAILED(VariantChangeType(&number, &owner, 0, VT_UI4))) {
    return false;
  }
  return platform::TrustedOwner(static_cast<uid_t>(number.ulVal));
}

// Taking the array by reference keeps its size known to sizeof; a longer path is cut to kPathSize
// - 1 bytes and still ends in a null.
void CopyPath(char (&path)[CWMIInterface::kPathSize], const std::string& text) {
  std::snprintf(path, sizeof path, "%s", text.c_str());
}

}  // namespace

// This form sets no ID and does not call Put: the caller fills the new instance and puts it. The
// revision is read into m_bTrace once, and the destructor tests that same flag.
CWMIInterface::CWMIInterface(LPCSTR class_name) : m_bTrace(StandardRevision()) {
  if (m_bTrace) {
    toolclient::detail::Trace(5, "CWMIInterface::CWMIInterface", "Enter",
                              "An instance of CWMIInterface is being created.", "%s",
                              class_name != nullptr ? class_name : "");
  }
  // The path stays "NULL" until ReadPath succeeds, and this constructor does not call ReadPath.
  CopyPath(m_szPath, "NULL");
  m_hrStatus = Connect();
  if (SUCCEEDED(m_hrStatus))
    m_hrStatus = m_pWMI->NewInstance(class_name);
  m_bValid = SUCCEEDED(m_hrStatus) ? TRUE : FALSE;
  if (m_bTrace) {
    toolclient::detail::Trace(5, "CWMIInterface::CWMIInterface", "Leave",
                              "An instance of CWMIInterface has been created.", "hRet 0x%X",
                              static_cast<unsigned>(m_hrStatus));
  }
}

// Connects, then under the standard revision looks for an instance with this ID, and otherwise
// makes one through CreateWithId. m_hrStatus carries the first failure, and later sets, puts and
// reads refuse to work while it holds one.
CWMIInterface::CWMIInterface(LPCSTR class_name, DWORD id) : m_bTrace(StandardRevision()) {
  static constexpr const char* kFn = "CWMIInterface::CWMIInterface";
  if (m_bTrace) {
    toolclient::detail::Trace(5, kFn, "Enter", "An instance of CWMIInterface is being created.",
                              "%s, ID %lu", class_name != nullptr ? class_name : "",
                              static_cast<unsigned long>(id));
  }
  CopyPath(m_szPath, "NULL");
  m_hrStatus = Connect();
  bool found = false;
  if (SUCCEEDED(m_hrStatus) && StandardRevision()) {
    // The number goes into the query as quoted text: ID 7 asks for ID = "7".
    std::string query = toolclient::detail::Format("SELECT * FROM %s WHERE ID = \"%lu\"",
                                                   class_name != nullptr ? class_name : "",
                                                   static_cast<unsigned long>(id));
    // Another user's instance is replaced whole by a new one of the run's own, as if none were
    // there.
    if (m_pWMI->ExecuteQuery(query.c_str()) == S_OK && CurrentIsTheSystems(*m_pWMI)) {
      // The instance the query found stays the connection's current one, so later sets and puts
      // change it in place. A query that fails, or that succeeds with another code than S_OK,
      // leaves m_hrStatus alone and leads to a new instance instead.
      found = true;
      if (m_bTrace) {
        toolclient::detail::Trace(4, kFn, "Internal",
                                  "Found an already existing instance for: ", "%s", query.c_str());
      }
      // If the path cannot be read, the failure stays in m_hrStatus: no new instance is made, and
      // the wrapper refuses further work.
      m_hrStatus = ReadPath();
    }
  }
  // Reached with found still false under the older revision, when no instance matched, or when the
  // match belongs to another user.
  if (SUCCEEDED(m_hrStatus) && !found)
    m_hrStatus = CreateWithId(class_name, id);
  // Only an instance this wrapper made is its own to finish.
  m_bValid = SUCCEEDED(m_hrStatus) && !found ? TRUE : FALSE;
  if (m_bTrace) {
    toolclient::detail::Trace(5, kFn, "Leave", "An instance of CWMIInterface has been created.",
                              "hRet 0x%X, path %s", static_cast<unsigned>(m_hrStatus), m_szPath);
  }
}

CWMIInterface::~CWMIInterface() {
  if (m_bTrace) {
    toolclient::detail::Trace(5, "CWMIInterface::~CWMIInterface", "Enter",
                              "An instance of CWMIInterface is being destroyed.", "%s", m_szPath);
  }
  // Derived destructors have run by now, so a last Put of theirs that found no room has already
  // set m_bUnwritten. The connection moves into a shared pointer because this wrapper is about to
  // go, while the kept write may run much later and can be copied.
  if (m_bUnwritten && m_pWMI) {
    // The connection holds the instance as the program last set it: that is what is written.
    std::shared_ptr<CCWMIAccess> wmi(std::move(m_pWMI));
    // The kept write calls PutInstance itself, since Put and its flag belong to the wrapper being
    // destroyed.
    toolclient::RecordBacklog::Instance().Keep(
        [wmi] { return wmi->PutInstance(WBEM_FLAG_CREATE_OR_UPDATE); });
  }
}

// Each wrapper has a connection of its own, and that connection's current instance is what the
// setters, Put and the getters work on. Calling this again would drop the instance along with the
// old connection.
HRESULT CWMIInterface::Connect() {
  m_pWMI = std::make_unique<CCWMIAccess>();
  HRESULT hr = m_pWMI->ConnectToNamespace(SINGLE_TEST_NAMESPACE);
  // Already connected counts as connected.
  return SUCCEEDED(hr) ? S_OK : hr;
}

// Needs m_hrStatus to hold the success of Connect already, because SetProperty and Put both check
// it. The ID is set before the first Put, as it is the key under which the instance is stored.
HRESULT CWMIInterface::CreateWithId(LPCSTR class_name, DWORD id) {
  HRESULT hr = m_pWMI->NewInstance(class_name);
  if (SUCCEEDED(hr))
    hr = SetProperty("ID", id);
  if (SUCCEEDED(hr))
    hr = Put();
  if (toolclient::IsOutOfRoom(hr)) {
    // Written once there is room; its path follows from its key meanwhile.
    hr = ReadPath();
    // Lack of room is no failure here: with S_OK the constructor marks the wrapper valid, while
    // m_bUnwritten stays set until a later Put succeeds or the destructor hands the write to the
    // backlog.
    return SUCCEEDED(hr) ? S_OK : hr;
  }
  ComVariant relpath;
  if (SUCCEEDED(hr))
    hr = m_pWMI->GetProperty("__RELPATH", &relpath);
  // A property without a value arrives as another variant type, and bstrVal must not be read then.
  if (SUCCEEDED(hr) && relpath.vt != VT_BSTR)
    hr = WBEM_E_FAILED;
  if (SUCCEEDED(hr)) {
    // Fetching the instance back by its relative path makes the stored one current, so the path
    // read next and later changes belong to it.
    std::string text = platform::com::Utf8FromBstr(relpath.bstrVal);
    hr = m_pWMI->GetObject(text.c_str());
  }
  if (SUCCEEDED(hr))
    hr = ReadPath();
  return SUCCEEDED(hr) ? S_OK : hr;
}

// On failure m_szPath keeps what it held before.
HRESULT CWMIInterface::ReadPath() {
  ComVariant path;
  HRESULT hr = m_pWMI->GetProperty("__PATH", &path);
  if (FAILED(hr))
    return hr;
  if (path.vt != VT_BSTR)
    return WBEM_E_FAILED;
  CopyPath(m_szPath, platform::com::Utf8FromBstr(path.bstrVal));
  return S_OK;
}

// The SetProperty overloads all end here, so a failed construction is reported again by each of
// them. The value changes only the connection's instance; Put stores it.
HRESULT CWMIInterface::Set(LPCSTR name, VARIANT& value) {
  if (!m_pWMI || FAILED(m_hrStatus))
    return FAILED(m_hrStatus) ? m_hrStatus : WBEM_E_FAILED;
  return m_pWMI->SetProperty(name, &value);
}

HRESULT CWMIInterface::SetProperty(LPCSTR name, LPCSTR value) {
  ComVariant variant;
  variant.vt = VT_BSTR;
  // A null value is stored as empty text, not as a null property.
  variant.bstrVal = platform::com::BstrFromUtf8(value != nullptr ? value : "");
  if (variant.bstrVal == nullptr)
    return WBEM_E_OUT_OF_MEMORY;
  return Set(name, variant);
}

HRESULT CWMIInterface::SetProperty(LPCSTR name, LONG value) {
  ComVariant variant(value);
  return Set(name, variant);
}

HRESULT CWMIInterface::SetProperty(LPCSTR name, DWORD value) {
  // The 32 bits stay the same but are passed as signed: 4294967295 is handed over as -1, and
  // GetProperty prints a VT_I4 with these bits as "-1".
  return SetProperty(name, static_cast<LONG>(value));
}

HRESULT CWMIInterface::SetProperty(LPCSTR name, SHORT value) {
  ComVariant variant;
  variant.vt = VT_I2;
  variant.iVal = value;
  return Set(name, variant);
}

HRESULT CWMIInterface::SetProperty(LPCSTR name, WORD value) {
  // The same holds for 16 bits: 40000 is handed over as -25536.
  return SetProperty(name, static_cast<SHORT>(value));
}

HRESULT CWMIInterface::Put() {
  if (!m_pWMI || FAILED(m_hrStatus))
    return FAILED(m_hrStatus) ? m_hrStatus : WBEM_E_FAILED;
  // Older kept records get their chance first, so that they are stored ahead of this one once
  // there is room. The backlog limits how often this is really tried.
  toolclient::RecordBacklog::Instance().WriteKeptNow();
  const HRESULT hr = m_pWMI->PutInstance(WBEM_FLAG_CREATE_OR_UPDATE);
  // Any other failure leaves the flag as it was, so an instance that once found no room is still
  // handed to the backlog by the destructor.
  if (toolclient::IsOutOfRoom(hr))
    m_bUnwritten = true;
  else if (SUCCEEDED(hr))
    m_bUnwritten = false;
  return hr;
}

LPCSTR CWMIInterface::GetProperty(LPCSTR name) {
  // One buffer per thread: the text stays valid until this thread's next call.
  thread_local char buffer[kPropertyBuffer];
  // Clearing first means a failed read, a null and an empty text all come back as "", never as the
  // text of an earlier call.
  buffer[0] = '\0';
  if (!m_pWMI || FAILED(m_hrStatus))
    return buffer;
  ComVariant value;
  if (FAILED(m_pWMI->GetProperty(name, &value)))
    return buffer;
  switch (value.vt) {
    case VT_I2:
      std::snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(value.iVal));
      break;
    case VT_I4:
      std::snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(value.lVal));
      break;
    case VT_BSTR: {
      // Cutting beforehand leaves a byte for the terminating null and keeps snprintf from
      // splitting a multi-byte character at the buffer's end.
      std::string text = toolclient::detail::CutUtf8(platform::com::Utf8FromBstr(value.bstrVal),
                                                     kPropertyBuffer - 1);
      std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
      break;
    }
    case VT_NULL:
    case VT_EMPTY:
      break;
    default:
      std::snprintf(buffer, sizeof buffer, "%s", kUndefinedType);
      break;
  }
  return buffer;
}

// Zero stands for a failed read, a null and a type without a case as well as for a real 0, so
// callers cannot tell these apart.
LONG CWMIInterface::GetIntProperty(LPCSTR name) {
  if (!m_pWMI || FAILED(m_hrStatus))
    return 0;
  ComVariant value;
  if (FAILED(m_pWMI->GetProperty(name, &value)))
    return 0;
  switch (value.vt) {
    case VT_I2:
      return value.iVal;
    case VT_I4:
      return value.lVal;
    case VT_UI2:
      return value.uiVal;
    case VT_UI4:
      // Values above 2147483647 come out negative, the reverse of the DWORD setter; casting the
      // result back to DWORD restores them.
      return static_cast<LONG>(value.ulVal);
    default:
      return 0;
  }
}
