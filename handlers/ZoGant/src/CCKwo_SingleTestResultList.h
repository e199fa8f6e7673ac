// The failed results of a suite run and their errors, read from the single-test instances:
// each list only reads what its query has just found, and frees it all when it is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "handlers/InstanceView.h"
#include "platform/types.h"

// The extended code of one error: its ECS text and the location and detail of its ECSExt.
struct EcsInfo {
  std::string ecs;
  BYTE location = 0;
  BYTE detail = 0;
};

class CCKwo_SingleTestErrorList {
 public:
  CCKwo_SingleTestErrorList();
  ~CCKwo_SingleTestErrorList();
  CCKwo_SingleTestErrorList(const CCKwo_SingleTestErrorList&) = delete;
  CCKwo_SingleTestErrorList& operator=(const CCKwo_SingleTestErrorList&) = delete;

  // The errors whose property has the value, or (with `association`) the errors associated with
  // the result whose ID the value is. S_OK when some were found, WBEM_E_NOT_AVAILABLE when none
  // was, another failure when they could not be read.
  HRESULT Load(const char* szProperty, const char* szValue, bool association);
  USHORT size() const { return static_cast<USHORT>(m_Errors.size()); }
  std::vector<CCKwo_InstanceView> TakeAll();
  void Destroy() { m_Errors.clear(); }

 private:
  std::vector<CCKwo_InstanceView> m_Errors;
};

// One failed result with its errors, in the order found.
class CCKwo_FailedResult {
 public:
  explicit CCKwo_FailedResult(CCKwo_InstanceView result) : m_Result(std::move(result)) {}

  LONG GetID() const { return m_Result.GetInt("ID"); }
  // Reads the associated errors, the warnings beside them left out: S_OK also for a result
  // without any, a failure when they could not be read.
  HRESULT LoadErrors();
  // Whether a record of the result is one of its errors, not a warning.
  static bool IsError(const CCKwo_InstanceView& record);
  void DestroyErrors() { m_Errors.clear(); }
  std::size_t GetErrorCount() const { return m_Errors.size(); }
  // The n-th error (from 1), or the last one when there are fewer.
  EcsInfo GetErrorEcs(std::size_t n) const;

 private:
  CCKwo_InstanceView m_Result;
  std::vector<CCKwo_InstanceView> m_Errors;
};

class CCKwo_SingleTestResultList {
 public:
  CCKwo_SingleTestResultList();
  ~CCKwo_SingleTestResultList();
  CCKwo_SingleTestResultList(const CCKwo_SingleTestResultList&) = delete;
  CCKwo_SingleTestResultList& operator=(const CCKwo_SingleTestResultList&) = delete;

  // The results whose property has the value (all without them). S_OK when some were found,
  // WBEM_E_NOT_AVAILABLE when none was, another failure when they could not be read.
  HRESULT Load(const char* szProperty, const char* szValue);
  // Every result's errors; the results without any leave the list. The first failure, or S_OK.
  HRESULT LoadErrors();
  std::size_t ErrorSize() const;
  // The first n results decide in turn: the last of them with errors gives its n-th error.
  EcsInfo GetEcsInfo(std::size_t n) const;
  // The error count and the first two extended codes; 0.
  int GetEcsInfos(USHORT* count, EcsInfo* first, EcsInfo* second) const;
  std::size_t size() const { return m_Results.size(); }
  void Destroy();

 private:
  std::vector<std::unique_ptr<CCKwo_FailedResult>> m_Results;
};

// Whether the single-test records tell of a run that is not whole: a single test that has not
// finished (State other than 6: still running or paused, stopped, ended unexpectedly, never
// started), a result without its end time, or a tool's warning of severity 1, with which it
// says that it could not test what it was to test. Its findings are not all there, so it has
// no answer of "no error". S_OK with the answer; the failing step's result when the instances
// could not be read.
HRESULT FindIncompleteRun(bool* incomplete);
