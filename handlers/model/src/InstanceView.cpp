// Read-only instance views and CIM datetime texts.
#include "handlers/InstanceView.h"

#include <time.h>

#include <cstdint>
#include <cstdio>

#include "cclib/CCWMIAccess.h"
#include "platform/com/variant.h"
#include "platform/private_files.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/wmi/status.h"

using platform::com::ComVariant;

// Opens WMI instances as read-only views, follows associations between them and converts CIM
// datetimes from and to UTC seconds. A view takes the instance that is current in CCWMIAccess, so
// a query or GetObject has to run first; Open does both for a class and an ID. OpenLinked builds
// on these views and keeps only objects whose stored owner passes the system check. Opening drops
// the former instance first, and a view without an instance reads as 0 or empty text.
bool CCKwo_InstanceView::Open(CCWMIAccess& access, const char* szClassName, LONG id) {
  m_pInstance.Reset();
  if (szClassName == nullptr)
    return false;
  char query[256];
  std::snprintf(query, sizeof query, "SELECT * FROM %s WHERE ID = \"%d\"", szClassName,
                static_cast<int>(id));
  if (FAILED(access.ExecuteQuery(query)))
    return false;
  return OpenCurrent(access);
}

bool CCKwo_InstanceView::OpenCurrent(CCWMIAccess& access) {
  m_pInstance.Reset();
  IWbemClassObject* instance = nullptr;
  if (FAILED(access.ReturnInstanceObject(&instance)) || instance == nullptr)
    return false;
  // Attach takes over the reference received from ReturnInstanceObject without adding another, so
  // the view releases it exactly once.
  m_pInstance.Attach(instance);
  return true;
}

// Values of other types are converted, so the text "42" gives 42. The result 0 also stands for a
// missing property, a null value and a failed conversion; callers cannot tell these from a stored
// 0.
LONG CCKwo_InstanceView::GetInt(const char* szName) const {
  if (!m_pInstance || szName == nullptr)
    return 0;
  ComVariant value, number;
  std::wstring name = platform::Utf8ToWide(szName);
  if (FAILED(m_pInstance->Get(name.c_str(), 0, &value, nullptr, nullptr)) || value.vt == VT_NULL ||
      value.vt == VT_EMPTY || FAILED(VariantChangeType(&number, &value, 0, VT_I4))) {
    return 0;
  }
  return number.lVal;
}

std::string CCKwo_InstanceView::GetText(const char* szName) const {
  if (!m_pInstance || szName == nullptr)
    return {};
  ComVariant value, text;
  std::wstring name = platform::Utf8ToWide(szName);
  if (FAILED(m_pInstance->Get(name.c_str(), 0, &value, nullptr, nullptr)) || value.vt == VT_NULL ||
      value.vt == VT_EMPTY || FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) {
    return {};
  }
  return platform::com::Utf8FromBstr(text.bstrVal);
}

namespace {

// Who stored an object, as the WMI service tells it.
constexpr const wchar_t* kOwnerProperty = L"__OWNER";

// The owner is read as a numeric user id. A null object, a missing or null owner and a value that
// does not convert to an unsigned number all count as not stored by the system.
bool SystemsOwn(IWbemClassObject* object) {
  ComVariant value, number;
  if (object == nullptr || FAILED(object->Get(kOwnerProperty, 0, &value, nullptr, nullptr)) ||
      value.vt == VT_NULL || value.vt == VT_EMPTY ||
      FAILED(VariantChangeType(&number, &value, 0, VT_UI4))) {
    return false;
  }
  return platform::TrustedOwner(static_cast<uid_t>(number.ulVal));
}

}  // namespace

bool CCKwo_InstanceView::StoredByTheSystem() const {
  return SystemsOwn(m_pInstance.Get());
}

bool CurrentStoredByTheSystem(CCWMIAccess& access) {
  CCKwo_InstanceView view;
  return view.OpenCurrent(access) && view.StoredByTheSystem();
}

// Collects the instances at the other end of an association. With from_role "Antecedent" the
// target path is read from Dependent; any other role, null included, reads Antecedent. The link
// and its target must both be stored by the system, or the pair is left out. If nothing remains,
// the result is WBEM_E_NOT_AVAILABLE and not S_OK.
HRESULT OpenLinked(CCWMIAccess& access, const std::string& source_path, const char* assoc_class,
                   const char* from_role, std::vector<CCKwo_InstanceView>* linked) {
  linked->clear();
  const std::string from = from_role != nullptr ? from_role : "";
  const char* to_role = from == "Antecedent" ? "Dependent" : "Antecedent";
  const std::string query = "REFERENCES OF {" + source_path + "} WHERE ResultClass = " +
                            std::string(assoc_class != nullptr ? assoc_class : "") +
                            " Role = " + from;
  // The paths first: opening each one uses the connection's enumerator.
  std::vector<std::string> targets;
  HRESULT hr = access.ExecuteQuery(query.c_str());
  // The loop ends only with a failure code. WBEM_E_NOT_AVAILABLE and WBEM_E_NOT_FOUND lead on to
  // the targets collected so far; any other code is returned with linked still empty.
  for (; SUCCEEDED(hr); hr = access.GetNextWMIInstanceInEnumerator()) {
    CCKwo_InstanceView link;
    if (!link.OpenCurrent(access) || !link.StoredByTheSystem())
      continue;
    std::string target = link.GetText(to_role);
    if (!target.empty())
      targets.push_back(std::move(target));
  }
  // A source deleted meanwhile links nothing.
  if (hr != WBEM_E_NOT_AVAILABLE && hr != WBEM_E_NOT_FOUND)
    return hr;
  for (const std::string& target : targets) {
    // An instance deleted meanwhile, or never there, is passed over.
    CCKwo_InstanceView instance;
    if (SUCCEEDED(access.GetObject(target.c_str())) && instance.OpenCurrent(access) &&
        instance.StoredByTheSystem())
      linked->push_back(std::move(instance));
  }
  return linked->empty() ? WBEM_E_NOT_AVAILABLE : S_OK;
}

// Here nullopt marks an ID that could not be read or converted, a case that GetInt would report as
// 0.
std::optional<LONG> CurrentInstanceId(CCWMIAccess& access) {
  ComVariant value, number;
  if (FAILED(access.GetProperty("ID", &value)) ||
      FAILED(VariantChangeType(&number, &value, 0, VT_I4))) {
    return std::nullopt;
  }
  return number.lVal;
}

// Returns seconds since the start of 1970 in UTC, or nullopt for text in another form. The
// microseconds must be digits but do not enter the result.
std::optional<long long> CimDateTimeToUtc(const std::string& text) {
  // 14 digits, a dot, 6 digits, a sign and the offset digits.
  if (text.size() < 22 || text[14] != '.' || (text[21] != '+' && text[21] != '-'))
    return std::nullopt;
  // Does not check the text's length itself: the size test above covers the fixed fields, and the
  // offset call asks only for characters that exist.
  auto digits = [&](std::size_t from, std::size_t count, int* out) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return false;
      value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
  };
  int year, month, day, hour, minute, second, micro;
  if (!digits(0, 4, &year) || !digits(4, 2, &month) || !digits(6, 2, &day) ||
      !digits(8, 2, &hour) || !digits(10, 2, &minute) || !digits(12, 2, &second) ||
      !digits(15, 6, &micro) || month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  int offset = 0;
  // Accepts one to four offset digits, counted in minutes; a sign without digits is refused.
  if (text.size() == 22 || text.size() > 26 || !digits(22, text.size() - 22, &offset))
    return std::nullopt;
  if (text[21] == '-')
    offset = -offset;
  // Days from the civil date (proleptic Gregorian), so that no time zone of the process enters.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Months count from March as 0 to February as 11, so the leap day comes last in the year and
  // needs no case of its own. For this reason y is one less in January and February.
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1 January 1970, y is 1969, era 4, yoe 369, mp 10 and doy 306, so doe is 135080. Then 4 *
  // 146097 + 135080 - 719468 gives day 0.
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  const long long local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 01:00:00 with +060 on
  // day 0 gives 3600 - 3600 = 0.
  return local - static_cast<long long>(offset) * 60;
}

// Writes the moment in the process's local time together with its offset from UTC. If the
// conversion fails, the all-zero text is returned.
std::string CimDateTimeText(long long utc) {
  std::string text = "00000000000000.000000+000";
  // localtime_r is not required to read the time zone setting itself, so it is loaded first.
  tzset();
  const time_t moment = static_cast<time_t>(utc);
  tm local{};
  if (localtime_r(&moment, &local) == nullptr)
    return text;
  char buffer[40];
  // The format %+.3d writes the sign and at least three digits, so 60 becomes +060 and -300 stays
  // -300.
  const int written = std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d.000000%+.3d",
                                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min, local.tm_sec,
                                    platform::UtcOffsetMinutes(static_cast<std::int64_t>(utc)));
  // Only a text of exactly 25 characters is taken. A five-digit year, for example, would make it
  // longer and shift the fields, so the zero text stays.
  if (written == static_cast<int>(text.size()))
    text = buffer;
  return text;
}
