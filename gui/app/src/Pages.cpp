/*
 * Builds the five pages as one owning set, then hands three of them a pointer to it.
 */
#include "ostrel/Pages.h"

#include "ostrel/CTabNavigation.h"
#include "ostrel/Program.h"
#include "ostrel/TabHome.h"

namespace ostrel {

PageSet::PageSet()
    : test_run(std::make_unique<CTabTestRun>()),
      result(std::make_unique<CTabResult>()),
      home(std::make_unique<TabHome>()),
      test_selection(std::make_unique<TabTestSelection>()),
      waiting(std::make_unique<TabWaiting>()) {
  // All five pages exist by now, so Attach receives a filled set.
  test_run->Attach(this);
  test_selection->Attach(this);
  result->Attach(this);
}

PageSet::~PageSet() = default;

}  // namespace ostrel
