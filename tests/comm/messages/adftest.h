// Attribute definition files for tests: a folder in the test's temporary
// folder that ADFTemplatePath points at, or the files the library ships.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "comm/core/claparams.h"
#include "tests/testlib/zqtest.h"

namespace adftest {

// The folder of the shipped files beside the test programs.
inline std::string shipped_dir() { return zqtest::bin_dir() + "/comm"; }

inline std::string own_dir() { return zqtest::temp_dir() + "/adf"; }

inline void use_shipped() { as_SetADFTemplatePath(nullptr, shipped_dir().c_str()); }

inline void use_own() {
  std::filesystem::create_directories(own_dir());
  as_SetADFTemplatePath(nullptr, own_dir().c_str());
}

// Writes a file into the own folder (name without folder, e.g.
// "CIP900r01v01.ADF").
inline void write(const std::string& name, const std::string& text) {
  std::filesystem::create_directories(own_dir());
  std::ofstream(own_dir() + "/" + name, std::ios::binary | std::ios::trunc) << text;
}

// A minimal header.
inline std::string header(const std::string& name = "Test") {
  return ".NAME = \"" + name + "\"\n.PREFIX = \"T\"\n.BASEPREFIX = \"OA\"\n";
}

}  // namespace adftest
