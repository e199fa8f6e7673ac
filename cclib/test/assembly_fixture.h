// The machine the component assembly's tests run on: the document classes and the test server
// registered in the test's HKCR, DependencyTables and ComponentRoot in its registry, the test
// modules copied into the component root as <root>/<name>/1.0/<name>, and feature list files
// written from a few builders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing.h"

namespace cclib_test {

// The feature list's parts. Texts are escaped for attributes.
std::string XmlAttribute(const std::string& text);
std::string Dependency(const std::string& name, const std::string& version,
                       const std::string& prog_id = "", const std::string& vi_prog_id = "");
std::string OwnEntry(const std::string& name, const std::string& version,
                     const std::string& dependencies);
std::string Context(const std::string& name, const std::string& entries);
std::string Feature(const std::string& name, const std::string& version,
                    const std::string& contexts, const std::string& root_folder = "");
std::string FeatureListDocument(const std::string& features);

// The test program's own entry in a feature list ("cclib_test", any version).
inline constexpr const char* kProgramName = "cclib_test";
inline constexpr const char* kFeature = "TestFeature";
inline constexpr const char* kVersion = "1.0";
inline constexpr const char* kContext = "Main";

class AssemblyTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& tables() const { return tables_; }
  const std::filesystem::path& components() const { return components_; }
  // Where a module of the component root lies.
  std::filesystem::path ComponentPath(const std::string& name) const;

  void WriteFeatureList(const std::string& name, const std::string& version,
                        const std::string& document);
  // The standard list: feature TestFeature 1.0, context Main, with entries for the program
  // (its dependencies: the test server's three classes, a class not registered, the test
  // modules, a missing and a corrupt module) and for the test server (its own component class).
  void WriteStandardFeatureList();

 private:
  std::filesystem::path tables_;
  std::filesystem::path components_;
  bool com_initialized_ = false;
};

}  // namespace cclib_test
