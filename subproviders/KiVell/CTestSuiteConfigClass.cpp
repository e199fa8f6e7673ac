// The type map of CKWO_TestSuiteConfig, in the order its constructor enters it.
#include "CTestSuiteConfigClass.h"

namespace kivell {

// Holds the constant data behind a CKWO_TestSuiteConfig row: the names given to the frame, and the
// property types passed to the base class on construction. The first flag, replacesValues, is
// true, so that a later AddSelected can overwrite the value stored by the fill.
const subproviders::AreaNames kNames = {"TestSuiteConfig",
                                        "CKWO_TestSuiteConfig",
                                        "CKiVellImpl",
                                        "CKiVellModule",
                                        "CTestSuiteConfigClass",
                                        "CTestSuiteConfigCache",
                                        "CTestSuiteConfigProvider",
                                        true,
                                        false};

namespace {

// Selected is VT_BOOL, in step with AddBool; ID and Cycles are signed 32-bit numbers.
constexpr subproviders::PropertyType kTypes[] = {
    {"ConfigFile", VT_BSTR}, {"Cycles", VT_I4},     {"Description", VT_BSTR},
    {"ID", VT_I4},           {"Lang", VT_BSTR},     {"Level", VT_BSTR},
    {"RunType", VT_BSTR},    {"Selected", VT_BOOL}, {"TestArea", VT_BSTR},
    {"TestSuite", VT_BSTR},  {"ToolName", VT_BSTR},
};

}  // namespace

CTestSuiteConfigClass::CTestSuiteConfigClass() : CInstanceClass(kNames, kTypes) {}

}  // namespace kivell
