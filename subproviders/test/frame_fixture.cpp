// The subprovider tests' machine and sinks.
#include "frame_fixture.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/com/runtime.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"

namespace subproviders_test {

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::ComVariant;

// Objects pile up over several calls in order of arrival. Each is held by a ComPtr, since by the
// COM rule the caller's array is good just for the length of the call.
HRESULT RecordingSink::Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) {
  std::lock_guard lock(mutex_);
  for (LONG i = 0; i < lObjectCount; ++i)
    objects_.emplace_back(apObjArray[i]);
  return WBEM_S_NO_ERROR;
}

// Keeps each result code, so a test can also see a status that came twice or not at all.
HRESULT RecordingSink::SetStatus(LONG, HRESULT hResult, BSTR, IWbemClassObject*) {
  std::lock_guard lock(mutex_);
  statuses_.push_back(hResult);
  return WBEM_S_NO_ERROR;
}

// A copy made under the lock, so the caller can go through it while further objects arrive.
std::vector<ComPtr<IWbemClassObject>> RecordingSink::Objects() {
  std::lock_guard lock(mutex_);
  return objects_;
}

std::vector<HRESULT> RecordingSink::Statuses() {
  std::lock_guard lock(mutex_);
  return statuses_;
}

HRESULT RecordingSink::Status() {
  std::lock_guard lock(mutex_);
  // S_FALSE stands for no status yet as well as for more than one; use Statuses to tell them
  // apart.
  return statuses_.size() == 1 ? statuses_.front() : S_FALSE;
}

HRESULT RecordingInitSink::SetStatus(LONG lStatus, LONG) {
  std::lock_guard lock(mutex_);
  statuses_.push_back(lStatus);
  return WBEM_S_NO_ERROR;
}

std::vector<LONG> RecordingInitSink::Statuses() {
  std::lock_guard lock(mutex_);
  return statuses_;
}

template <class T>
ComPtr<T> NewObject() {
  ComObject<T>* object = nullptr;
  EXPECT_EQ(ComObject<T>::CreateObject(&object), S_OK);
  // The ComPtr takes a reference of its own, so the one from creation is given back below. The
  // null check covers a failed creation, which EXPECT_EQ reports without stopping.
  ComPtr<T> held(object);
  if (object != nullptr)
    object->Release();
  return held;
}

ComPtr<RecordingSink> NewSink() {
  return NewObject<RecordingSink>();
}

ComPtr<RecordingInitSink> NewInitSink() {
  return NewObject<RecordingInitSink>();
}

// Widens the integer types to LONG. A boolean comes back as -1 or 0, so compare it with
// VARIANT_TRUE, not with 1. A null property ends in the default branch and fails the test.
LONG IntOf(IWbemClassObject* object, const char* name) {
  ComVariant value;
  std::wstring wide = platform::Utf8ToWide(name);
  if (object == nullptr || FAILED(object->Get(wide.c_str(), 0, &value, nullptr, nullptr))) {
    ADD_FAILURE() << "no property " << name;
    return -99999;
  }
  switch (value.vt) {
    case VT_I4:
      return value.lVal;
    case VT_I2:
      return value.iVal;
    case VT_UI1:
      return value.bVal;
    case VT_BOOL:
      return value.boolVal;
    default:
      ADD_FAILURE() << name << " has the type " << value.vt;
      return -99999;
  }
}

std::string TextOf(IWbemClassObject* object, const char* name) {
  ComVariant value;
  std::wstring wide = platform::Utf8ToWide(name);
  if (object == nullptr || FAILED(object->Get(wide.c_str(), 0, &value, nullptr, nullptr))) {
    ADD_FAILURE() << "no property " << name;
    return "";
  }
  // A null property is a failure here, not an empty text; ask IsNull where null is expected.
  if (value.vt != VT_BSTR) {
    ADD_FAILURE() << name << " has the type " << value.vt;
    return "";
  }
  return platform::com::Utf8FromBstr(value.bstrVal);
}

// A property that cannot be read counts as null and adds no failure, so the answer does not tell a
// missing property from a null one.
bool IsNull(IWbemClassObject* object, const char* name) {
  ComVariant value;
  std::wstring wide = platform::Utf8ToWide(name);
  if (object == nullptr || FAILED(object->Get(wide.c_str(), 0, &value, nullptr, nullptr)))
    return true;
  return value.vt == VT_NULL || value.vt == VT_EMPTY;
}

namespace {

bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and just checks whether the process can be signalled.
  if (::kill(pid, 0) != 0)
    return true;
  // Nobody reaps the daemon here, so once it ends it stays a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain some, so the last one is sought.
  // In "12 (wmid) Z" the state is two characters after it. If the file could not be read, the
  // process counts as running.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

bool StopWmid() {
  std::ifstream file(platform::wmi::protocol::PidPath());
  long pid = 0;
  // Without a usable process number there is nothing to stop. Zero and negative numbers must not
  // reach kill, where they address process groups.
  if (!(file >> pid) || pid <= 0 || Gone(static_cast<pid_t>(pid)))
    return true;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Gone(static_cast<pid_t>(pid)))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // False even though the kill signal was sent: the daemon did not end by itself within 15
  // seconds, and TearDown reports that.
  return false;
}

void ComMachineTest::SetUp() {
  // S_FALSE would mean that this thread had already entered COM, so an entry left over from
  // elsewhere fails here.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // Set before the next assertion, so that TearDown leaves COM even if the registration fails.
  com_entered_ = true;
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
}

void ComMachineTest::TearDown() {
  if (com_entered_)
    CoUninitialize();
}

void WmiMachineTest::SetUp() {
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  // Drops what an earlier test left in this process, before anything connects to the daemon of
  // this one.
  platform::wmi::ResetConnections();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  com_entered_ = true;
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  ComPtr<IMofCompiler> compiler;
  ASSERT_EQ(
      platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler, reinterpret_cast<void**>(&compiler)),
      S_OK);
  WBEM_COMPILE_STATUS_INFO info{};
  std::wstring file = platform::Utf8ToWide(SUBPROVIDER_QEVV1_MOF);
  // Loads the classes the tests work with; on failure the message gives the result and the first
  // line concerned.
  ASSERT_EQ(compiler->CompileFile(file.data(), nullptr, nullptr, nullptr, nullptr,
                                  WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info),
            WBEM_S_NO_ERROR)
      << std::hex << info.hRes << " line " << info.FirstLine;
}

void WmiMachineTest::TearDown() {
  // An expectation, not an assertion, so that the rest of the clean-up still runs when the daemon
  // did not stop in time.
  EXPECT_TRUE(StopWmid());
  platform::wmi::ResetConnections();
  if (com_entered_)
    CoUninitialize();
}

// Returns a null pointer when the locator cannot be made; the failure is recorded, but the calling
// test goes on and has to cope with it.
ComPtr<IWbemServices> WmiMachineTest::Services(const char* ns) {
  ComPtr<IWbemLocator> locator;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locator)),
            S_OK);
  ComPtr<IWbemServices> services;
  if (!locator)
    return services;
  platform::com::ComBstr name = platform::com::ComBstr::FromUtf8(ns);
  EXPECT_EQ(locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
            WBEM_S_NO_ERROR);
  return services;
}

void WmiMachineTest::SetMutexTimeout(int milliseconds) {
  // Opening the stream empties the file, so a second call replaces the earlier value.
  std::ofstream ini(platform::MachineWindowsDir() / "GlobalMutex.ini");
  ini << "[GlobalMutex]\nMilliSeconds=" << milliseconds << "\n";
}

}  // namespace subproviders_test
