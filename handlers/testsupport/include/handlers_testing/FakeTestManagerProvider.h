// A stand-in provider for CKWO_TestManager, built as an in-process module that wmid's provider
// host loads under the provider registration the schema gives the class. It keeps its managed
// tests and what it was asked in the registry of the machine root, where the test reads them
// and lets a test leave by deleting it:
//
//   HKLM\SOFTWARE\WendrelTest\FakeTestManager
//     Tests\<id>        TestName, CommandLine, Mode       the managed tests
//     Starts\<n>        TestName, CommandLine, Mode, ID   every Start, in order (ID 0: refused)
//     Commands\<n>      Method, ID                        every Stop, Pause and Resume
//     Cleanups          the number of Cleanup calls
//     FailStartsOf      a test name whose starts are refused
//     HoldStarts        while 1, a Start waits before it starts anything (after a minute it
//                       sets it 0 and goes on); HeldStarts counts the starts that waited
#pragma once

#include "platform/com/guid.h"

namespace handlers::testing {

inline constexpr const char* kFakeTestManagerKey = "SOFTWARE\\WendrelTest\\FakeTestManager";

// The CLSID under which the schema registers the provider of CKWO_TestManager.
// {4C132948-D764-4EFE-8FA5-ACCF4F44C1B8}
inline constexpr CLSID CLSID_TestManagerProvider = {
    0x4C132948, 0xD764, 0x4EFE, {0x8F, 0xA5, 0xAC, 0xCF, 0x4F, 0x44, 0xC1, 0xB8}};

}  // namespace handlers::testing
