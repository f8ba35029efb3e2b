#pragma once

// The package builder turns the eight pet knowledge files into the pet
// consultation script package "宠物问诊问药话术包": three dimensions (big
// symptoms, small symptom categories, diseases) with their values, the
// linkages and entry adapters between them, and the four stages opening,
// symptom, diagnosis and recommend with their scripts and yes/no options.
// It touches no database and keeps nothing between calls: the package
// depends on the files alone, and its keys are numbered afresh on every call.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/errors/result.h"
#include "internal/knowledge/files.h"
#include "internal/scriptkit/input.h"

namespace knowledge {

class buildObserver;

// Makes the generated keys of one package. key(prefix) counts the keys made
// with that prefix and returns "prefix_NNN", the count padded with zeros to
// at least three digits and never cut: symptom_001, ..., symptom_999,
// symptom_1000. Each prefix counts on its own, from 1.
class scriptKeyGenerator {
 public:
  std::string key(std::string_view prefix);

 private:
  std::unordered_map<std::string, int64_t> counters;
};

// Reads the knowledge files, in the order classification, small-category
// map, symptom ask scripts, small-category ask scripts, disease confirm
// scripts, pre-symptom guide, script knowledge, knowledge workbook, and
// builds the package from them. The paths are used as given (relative ones
// against the working directory).
//
// Errors: the first failing reader's error, unchanged (see readers.h); and
// "generated package is invalid: <cause>" when the finished package fails
// scriptkit::ValidatePackageInput, with that message as the cause.
//
// An observer, when given, is told what each reader reads and passes over
// and every entry the builder drops (observer.h); the package is the same
// with or without one.
errors::Result<scriptkit::PackageInput> buildScriptPackage(const KnowledgeFiles& files,
                                                           buildObserver* seen = nullptr);

// As above, from the files' bytes read before (contents.Paths name them in
// messages); no file is read.
errors::Result<scriptkit::PackageInput> buildScriptPackage(const KnowledgeContents& contents,
                                                           buildObserver* seen = nullptr);

}  // namespace knowledge
