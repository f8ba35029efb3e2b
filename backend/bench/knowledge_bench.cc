// knowledge_bench prints what reading the knowledge files and building the
// script package cost, for one corpus per run (peak memory is per process).
//
//   knowledge_bench corpus DIR   read, build and validate the eight files in
//                                DIR (as written by corpus_gen synthetic)
//   knowledge_bench sheet FILE   iterate every row and cell of a workbook's
//                                first sheet with the xlsx reader alone
//   knowledge_bench export DIR   what pet-knowledge export does: build the
//                                package from DIR and write its JSON (to
//                                /dev/null), streamed
//   knowledge_bench export-document DIR
//                                the same through a whole JSON document,
//                                as export used to, for comparison
//
// Times are the best of a few repetitions; the per-row figures show whether
// the cost grows linearly with the workbook.

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/knowledge/package_builder.h"
#include "internal/knowledge/package_json.h"
#include "internal/knowledge/readers.h"
#include "internal/scriptkit/validator.h"
#include "internal/xlsx/xlsx.h"

namespace {

constexpr int kRepeats = 3;

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Best wall time of kRepeats runs of fn, in seconds; fn returns false on
// failure, which ends the benchmark.
double best(const std::function<bool()>& fn) {
  double bestSeconds = 1e300;
  for (int i = 0; i < kRepeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!fn()) std::exit(1);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    bestSeconds = std::min(bestSeconds, took.count());
  }
  return bestSeconds;
}

int corpus(const std::string& dir) {
  auto f = [&](const char* name) { return dir + "/" + name; };
  size_t rows = 0;
  double read = best([&] {
    auto c = knowledge::readClassification(f("症状分类.json"));
    auto m = knowledge::readStringMap(f("症状小类-大类.json"));
    auto a = knowledge::readPetScriptMap(f("症状询问话术.json"));
    auto s = knowledge::readPetScriptMap(f("症状小类询问话术.json"));
    auto d = knowledge::readPetScriptMap(f("疾病确认话术.json"));
    auto g = knowledge::readPreGuide(f("症状确认前引导话术.json"));
    auto k = knowledge::readCombinations(f("症状-疾病-话术.json"));
    auto w = knowledge::readPetKnowledge(f("症状-疾病-方案.xlsx"));
    const errors::Error* failed = !c   ? &c.error()
                                  : !m ? &m.error()
                                  : !a ? &a.error()
                                  : !s ? &s.error()
                                  : !d ? &d.error()
                                  : !g ? &g.error()
                                  : !k ? &k.error()
                                  : !w ? &w.error()
                                       : nullptr;
    if (failed != nullptr) {
      std::fprintf(stderr, "%s\n", failed->Text().c_str());
      return false;
    }
    rows = w->size();
    return true;
  });
  double workbook = best(
      [&] { return static_cast<bool>(knowledge::readPetKnowledge(f("症状-疾病-方案.xlsx"))); });
  knowledge::KnowledgeFiles files;
  for (const knowledge::KnowledgeOption& option : knowledge::kKnowledgeOptions) {
    // The defaults name the files in ../docs; the corpus uses the same names.
    files.*option.member = dir + "/" + std::string(option.defaultPath.substr(8));
  }
  scriptkit::PackageInput package;
  double build = best([&] {
    auto p = knowledge::buildScriptPackage(files);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().Text().c_str());
      return false;
    }
    package = std::move(*p);
    return true;
  });
  double validate = best([&] {
    auto v = scriptkit::ValidatePackageInput(package);
    if (!v) std::fprintf(stderr, "%s\n", v.error().Text().c_str());
    return static_cast<bool>(v);
  });
  size_t scripts = 0;
  for (const auto& st : package.Stages) scripts += st.Scripts.size();
  fmt::print(
      "corpus {}: {} workbook rows, {} scripts, {} adapters\n"
      "  read all eight files   {:9.2f} ms  ({:.2f} us per row)\n"
      "  read workbook only     {:9.2f} ms  ({:.2f} us per row)\n"
      "  build incl. read+valid {:9.2f} ms  ({:.2f} us per row)\n"
      "  validate package       {:9.2f} ms\n"
      "  peak memory            {:9.1f} MiB\n",
      dir, rows, scripts, package.Adapters.size(), read * 1e3,
      read * 1e6 / static_cast<double>(rows), workbook * 1e3,
      workbook * 1e6 / static_cast<double>(rows), build * 1e3,
      build * 1e6 / static_cast<double>(rows), validate * 1e3, peakMiB());
  return 0;
}

int sheet(const std::string& file) {
  size_t rows = 0;
  size_t cells = 0;
  double took = best([&] {
    rows = cells = 0;
    auto book = xlsx::Workbook::Open(file);
    if (!book) return false;
    auto it = book->OpenRows(0);
    if (!it) return false;
    while (it->Next()) {
      auto c = it->Cells();
      if (!c) return false;
      ++rows;
      cells += c->size();
    }
    return it->Err() == nullptr;
  });
  // One line a script can parse: seconds rows cells peak-MiB.
  fmt::print("{:.6f} {} {} {:.1f}\n", took, rows, cells, peakMiB());
  return 0;
}

knowledge::KnowledgeFiles filesIn(const std::string& dir) {
  knowledge::KnowledgeFiles files;
  for (const knowledge::KnowledgeOption& option : knowledge::kKnowledgeOptions) {
    files.*option.member = dir + "/" + std::string(option.defaultPath.substr(8));
  }
  return files;
}

// Counts what it is given instead of keeping it.
struct countingFile {
  std::FILE* f = std::fopen("/dev/null", "w");
  ~countingFile() { std::fclose(f); }
};

int exportPackage(const std::string& dir, bool asDocument) {
  const knowledge::KnowledgeFiles files = filesIn(dir);
  size_t bytes = 0;
  double took = best([&] {
    auto p = knowledge::buildScriptPackage(files);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().Text().c_str());
      return false;
    }
    countingFile out;
    if (asDocument) {
      std::string doc = nlohmann::ordered_json(*p).dump(2) + "\n";
      bytes = doc.size();
      return std::fwrite(doc.data(), 1, doc.size(), out.f) == doc.size();
    }
    if (!knowledge::WritePackageJSON(out.f, *p)) return false;
    bytes = static_cast<size_t>(std::ftell(out.f));
    return true;
  });
  // One line a script can parse: seconds bytes peak-MiB.
  fmt::print("{:.6f} {} {:.1f}\n", took, bytes, peakMiB());
  if (std::getenv("BENCH_PHASES") != nullptr) {
    auto p = knowledge::buildScriptPackage(files);
    double write = best([&] {
      countingFile out;
      return static_cast<bool>(knowledge::WritePackageJSON(out.f, *p));
    });
    fmt::print(stderr, "write alone {:.3f} s\n", write);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "corpus") return corpus(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "sheet") return sheet(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "export") return exportPackage(argv[2], false);
  if (argc == 3 && std::string(argv[1]) == "export-document") return exportPackage(argv[2], true);
  std::fprintf(stderr,
               "usage: knowledge_bench corpus DIR | sheet FILE.xlsx | export DIR | "
               "export-document DIR\n");
  return 2;
}
