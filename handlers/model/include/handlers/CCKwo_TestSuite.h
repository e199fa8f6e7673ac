// The class of the data model with two sides: the suite runner of the test suite configuration
// handler and the test list of the test information handler. Each handler uses its side.
#pragma once

#include <memory>

#include "handlers/CCKwo_SuiteRunner.h"
#include "handlers/CCKwo_TestList.h"

class CCKwo_TestSuite : public CCKwo_SuiteRunner, public CCKwo_TestList {
 public:
  explicit CCKwo_TestSuite(std::unique_ptr<handlers::ITestManagerClient> client = nullptr,
                           UINT tick_milliseconds = kTickMilliseconds)
      : CCKwo_SuiteRunner(std::move(client), tick_milliseconds) {}
};
