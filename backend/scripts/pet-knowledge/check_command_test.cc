// Runs pet-knowledge check as the staff would: exit statuses, the two
// output formats, and the HTML page loaded in a real browser.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/testsupport/scratch_dir.h"
#include "internal/testsupport/shell.h"
#include "internal/testsupport/write_zip.h"

namespace {

namespace fs = std::filesystem;

using run = testsupport::CommandResult;
using testsupport::ShellQuote;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

run pet(const std::string& args) {
  return testsupport::RunShell("cd " + ShellQuote(BACKEND_DIR) + " && " +
                               ShellQuote(PET_KNOWLEDGE_BINARY) + " " + args);
}

// This process's own scratch directory: test cases run at the same time,
// and so may two test commands on one machine.
const fs::path& scratch() {
  static const testsupport::ScratchDir dir("check_command");
  static const fs::path path = dir.path();
  return path;
}

// The shipped corpus with the symptom ask scripts replaced by text.
std::string askScriptsFile(const std::string& name, const std::string& content) {
  const fs::path path = scratch() / (name + ".json");
  std::ofstream(path, std::ios::binary) << content;
  return "-ask-script-file " + ShellQuote(path.string());
}

const std::string kTypo = R"({"呕土": [{"title": "次数", "template": "吐了几次？"}]})";

TEST(CheckCommandTest, ExitStatuses) {
  const std::string typo = askScriptsFile("typo", kTypo);
  const std::string broken = askScriptsFile("broken", "{\"呕吐\": [,]}");
  std::string longTitle;
  for (int i = 0; i < 200; ++i) longTitle += "长";
  const std::string tooLong = askScriptsFile(
      "too_long", R"({"呕吐": [{"title": ")" + longTitle + R"(", "template": "吐了几次？"}]})");
  const struct {
    std::string args;
    int status;
    std::string errStart;
  } kCases[] = {
      {"check", 0, ""},  // the shipped corpus is consistent
      {"check -strict", 0, ""},
      {"check " + typo, 0, ""},  // findings are warnings
      {"check -strict " + typo, 1, ""},
      {"check -format=json -strict=false " + typo, 0, ""},
      // The package does not build: the text report says why, once; for
      // tools the message export prints goes to standard error too.
      {"check " + broken, 1, ""},
      // A text past its column builds but cannot be stored: a pipeline
      // stops here, with or without -strict.
      {"check " + tooLong, 1, ""},
      {"check -strict=false -format sarif " + tooLong, 1, ""},
      {"check -format json " + broken, 1,
       "parse pet script map " + (scratch() / "broken.json").string() +
           ": invalid JSON at line 1"},
      // For editors the message stands in the lines themselves.
      {"check -format gcc " + broken, 1, ""},
      {"workbook", 2, "-o FILE is required: the file the workbook is written to\n"},
      {"check -format xml", 2, "invalid value \"xml\" for -format: want text, json, sarif or gcc\n"},
      {"check -strict=maybe", 2, "invalid boolean value \"maybe\" for -strict: parse error\n"},
      {"check extra", 2, "unexpected argument: extra\n"},
      {"check -h", 0, ""},  // the usage goes to standard output
  };
  for (const auto& c : kCases) {
    run r = pet(c.args);
    EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.err;
    EXPECT_EQ(0u, r.err.find(c.errStart)) << c.args << "\n" << r.err;
  }
  // export refuses to print a package the database cannot hold, and names
  // the first such text at its place.
  run stored = pet("export " + tooLong);
  EXPECT_EQ(1, stored.status);
  EXPECT_EQ("", stored.out);
  EXPECT_EQ("too_long.json#/呕吐/0/title: the package would store 202 characters in "
            "stage_scripts.name, which holds at most 128\n",
            stored.err);
  // export agrees on the broken file; the text report shows its message
  // once, on standard output.
  run exported = pet("export " + broken);
  EXPECT_EQ(1, exported.status);
  EXPECT_EQ(exported.err, pet("check -format json " + broken).err);
  run text = pet("check " + broken);
  EXPECT_EQ("", text.err);
  const std::string message = exported.err.substr(0, exported.err.size() - 1);
  EXPECT_NE(std::string::npos, text.out.find(message)) << text.out;
  EXPECT_EQ(text.out.find(message), text.out.rfind(message)) << text.out;
}

// Knowledge files that once took the process down or were read in part:
// export and check fail on them with the same message, exit status 1.
TEST(CheckCommandTest, HostileFilesFailBothCommands) {
  const fs::path dir = testing::TempDir();
  const std::string workbook = (dir / "repeated.xlsx").string();
  testsupport::WriteRepeatedStringWorkbook(workbook, std::string(size_t{32} << 20, 'a'), 400);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path nul = dir / "nul.json";
  {
    std::ofstream out(nul, std::ios::binary);
    out << readFile(fs::path(BACKEND_DIR) / "../docs/症状小类-大类.json");
    out.write("\0{\"garbage\": [1,2", 17);
  }
  const struct {
    std::string args;
    std::string err;
  } kCases[] = {
      {"-knowledge-file " + ShellQuote(workbook),
       "open pet knowledge " + workbook +
           ": xl/sharedStrings.xml: shared string 0 is longer than 1048576 bytes\n"},
      {"-small-category-file " + ShellQuote(nul.string()),
       "parse pet string map " + nul.string() + ": invalid JSON at line "},
  };
  for (const auto& c : kCases) {
    for (const char* command : {"export ", "check "}) {
      run r = pet(command + c.args + (command[0] == 'c' ? " -format json" : ""));
      EXPECT_EQ(1, r.status) << command << c.args << "\n" << r.err;
      EXPECT_EQ(0u, r.err.find(c.err)) << command << c.args << "\n" << r.err;
      // check lists the file as unreadable; export prints nothing.
      if (command[0] == 'e') {
        EXPECT_EQ("", r.out) << c.args;
      }
    }
  }
  EXPECT_NE(std::string::npos, pet("export -small-category-file " + ShellQuote(nul.string()))
                                   .err.find(": unexpected NUL byte outside a string\n"));
}

TEST(CheckCommandTest, TextAndJSON) {
  const std::string typo = askScriptsFile("typo_output", kTypo);
  run text = pet("check " + typo);
  EXPECT_NE(std::string::npos,
            text.out.find("  typo_output.json#/呕土（第 1 行）  「呕土」不是大类症状，其下 1 条话术不会被使用；"
                          "建议：「呕吐」；代价：少 1 条话术\n"))
      << text.out;
  run json = pet("check -format json " + typo);
  ASSERT_EQ(0, json.status);
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(true, doc["builds"]);
  ASSERT_EQ(1u, doc["findings"].size());
  EXPECT_EQ("unknown-symptom", doc["findings"][0]["kind"]);
  EXPECT_EQ("呕吐", doc["findings"][0]["suggestion"]);

  run clean = pet("check -format json");
  auto empty = nlohmann::json::parse(clean.out);
  EXPECT_EQ(0u, empty["findings"].size());
}

// A copy of the shipped knowledge files in a folder of its own, with some
// replaced: what -docs is given.
fs::path docsCopy(const std::string& name, const std::map<std::string, std::string>& replaced) {
  const fs::path dir = scratch() / name;
  fs::remove_all(dir);
  fs::copy(fs::path(BACKEND_DIR) / "../docs", dir, fs::copy_options::recursive);
  for (const auto& [file, content] : replaced) {
    std::ofstream(dir / file, std::ios::binary | std::ios::trunc) << content;
  }
  return dir;
}

// A workbook whose first sheet, "S1", has a symptom without a disease in
// row 2.
void writeRowWithoutDisease(const fs::path& path) {
  testsupport::WriteZip(
      path.string(),
      testsupport::SheetWorkbook(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>)"
                                 R"(<c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c>)"
                                 R"(<c r="E1" t="s"><v>4</v></c></row>)"
                                 R"(<row r="2"><c r="A2" t="s"><v>5</v></c></row>)",
                                 {"症状", "疾病", "方案", "SKU_CODE", "商品标题", "呕吐"}));
}

// -docs takes the folder of the eight files; run elsewhere without it, one
// line says where they were looked for and how to point at them.
TEST(CheckCommandTest, DocsFolder) {
  const fs::path elsewhere = scratch() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string binary = ShellQuote(PET_KNOWLEDGE_BINARY);
  run lost = testsupport::RunShell("cd " + ShellQuote(elsewhere.string()) + " && " + binary +
                                   " check");
  EXPECT_EQ(1, lost.status);
  EXPECT_EQ("", lost.out);
  EXPECT_EQ("在 " + (scratch() / "docs").string() +
                " 中找不到知识文件：请在 backend 目录中运行，或用 -docs 指定存放这八个文件的文件夹\n",
            lost.err);

  const std::string docs = fs::canonical(fs::path(BACKEND_DIR) / "../docs").string();
  run found = testsupport::RunShell("cd " + ShellQuote(elsewhere.string()) + " && " + binary +
                                    " check -strict -docs " + ShellQuote(docs));
  EXPECT_EQ(0, found.status) << found.out << found.err;
  EXPECT_EQ(0u, found.out.find("未发现问题")) << found.out;

  // A file option given as well wins over the folder.
  const std::string typo = askScriptsFile("docs_typo", kTypo);
  run mixed = testsupport::RunShell("cd " + ShellQuote(elsewhere.string()) + " && " + binary +
                                    " check -docs " + ShellQuote(docs) + " " + typo);
  EXPECT_EQ(0, mixed.status) << mixed.err;
  EXPECT_NE(std::string::npos, mixed.out.find("docs_typo.json#/呕土")) << mixed.out;
}

// The SARIF log validates against the official SARIF 2.1.0 schema, which
// the test command installs (install-deps.sh); without it the test fails,
// unless SEED_TEST_ALLOW_NO_SARIF_SCHEMA=1 lets it skip.
TEST(CheckCommandTest, SARIFValidatesAndLocates) {
  const fs::path schema = SARIF_SCHEMA;
  const std::string validator = "/usr/bin/python3 -c 'import jsonschema' 2>/dev/null";
  if (!fs::exists(schema) || testsupport::RunShell(validator).status != 0) {
    const char* allowed = std::getenv("SEED_TEST_ALLOW_NO_SARIF_SCHEMA");
    const std::string why = "the SARIF 2.1.0 schema (" + schema.string() +
                            ") or Debian's python3-jsonschema is missing: run install-deps.sh tests";
    if (allowed == nullptr || std::string(allowed) != "1") FAIL() << why;
    GTEST_SKIP() << why << " (skipped: SEED_TEST_ALLOW_NO_SARIF_SCHEMA=1)";
  }
  const auto validate = [&](const std::string& log, const std::string& name) {
    const fs::path file = scratch() / (name + ".sarif");
    std::ofstream(file, std::ios::binary) << log;
    run valid = testsupport::RunShell(
        "/usr/bin/python3 -c 'import json, sys, jsonschema; "
        "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))' " +
        ShellQuote(file.string()) + " " + ShellQuote(schema.string()));
    EXPECT_EQ(0, valid.status) << name << "\n" << valid.err;
  };

  // A warning in a JSON file: at its line and column, in characters.
  const fs::path typoDocs = docsCopy("sarif_typo", {{"症状询问话术.json", "{\n  \"呕土\": [{\"title\": \"次数\", \"template\": \"吐了几次？\"}]}"}});
  run warned = pet("check -format sarif -docs " + ShellQuote(typoDocs.string()));
  ASSERT_EQ(0, warned.status) << warned.err;
  validate(warned.out, "warned");
  auto log = nlohmann::json::parse(warned.out);
  EXPECT_EQ("2.1.0", log["version"]);
  const auto& run0 = log["runs"][0];
  EXPECT_EQ("unicodeCodePoints", run0["columnKind"]);
  ASSERT_EQ(1u, run0["results"].size());
  const auto& typo = run0["results"][0];
  EXPECT_EQ("unknown-symptom", typo["ruleId"]);
  EXPECT_EQ("warning", typo["level"]);
  const auto& where = typo["locations"][0]["physicalLocation"];
  EXPECT_EQ("%E7%97%87%E7%8A%B6%E8%AF%A2%E9%97%AE%E8%AF%9D%E6%9C%AF.json",
            where["artifactLocation"]["uri"].get<std::string>().substr(
                where["artifactLocation"]["uri"].get<std::string>().rfind('/') + 1));
  EXPECT_EQ(2, where["region"]["startLine"]);
  EXPECT_EQ(3, where["region"]["startColumn"]);  // the key's

  // Files that cannot be read: a JSON syntax error at its line and column,
  // a workbook row at its sheet and cell.
  const fs::path brokenDocs =
      docsCopy("sarif_broken", {{"症状询问话术.json", "{\"呕吐\": [\n  {\"title\": \"次数\"，}]}"}});
  writeRowWithoutDisease(brokenDocs / "症状-疾病-方案.xlsx");
  ASSERT_FALSE(HasFatalFailure());
  run failed = pet("check -format sarif -docs " + ShellQuote(brokenDocs.string()));
  EXPECT_EQ(1, failed.status);
  validate(failed.out, "failed");
  log = nlohmann::json::parse(failed.out);
  std::string rendered;
  for (const auto& r : log["runs"][0]["results"]) {
    const auto& at = r["locations"][0];
    rendered += r["ruleId"].get<std::string>() + " " + r["level"].get<std::string>();
    if (at["physicalLocation"].contains("region")) {
      rendered += fmt::format(" {}:{}", at["physicalLocation"]["region"]["startLine"].get<int>(),
                              at["physicalLocation"]["region"]["startColumn"].get<int>());
    }
    if (at.contains("logicalLocations")) {
      rendered += " " + at["logicalLocations"][0]["fullyQualifiedName"].get<std::string>();
    }
    rendered += "\n";
  }
  EXPECT_EQ("unreadable error S1!B2\nunreadable error 2:17\n", rendered);
}

// The page opened in headless Chromium, as a member of staff would open it
// from an e-mail. Without a browser the test is skipped, unless the test
// command demands one (SEED_TEST_REQUIRE_BROWSER=1).
TEST(CheckCommandTest, PageRendersInABrowser) {
  const char* chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) {
    const char* required = std::getenv("SEED_TEST_REQUIRE_BROWSER");
    if (required != nullptr && std::string(required) == "1") {
      FAIL() << "chromium is required (SEED_TEST_REQUIRE_BROWSER=1) but not installed";
    }
    GTEST_SKIP() << "chromium is not installed";
  }
  const fs::path dir = scratch() / "check_page";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A name that is markup must show as text.
  const std::string ask = askScriptsFile(
      "markup", R"({"<b>呕土&\"'</b>": [{"title": "次数", "template": "吐了几次？"}]})");
  const fs::path page = dir / "报告.html";
  run r = pet("check -strict " + ask + " -html " + ShellQuote(page.string()));
  ASSERT_EQ(1, r.status) << r.err;

  const std::string html = readFile(page);
  // Self-contained: nothing is fetched from anywhere.
  for (const char* outside : {"src=", "href=", "url(", "@import", "<link", "<script"}) {
    EXPECT_EQ(std::string::npos, html.find(outside)) << outside;
  }

  const std::string browser = std::string(chromium) +
                              " --headless --no-sandbox --disable-gpu --hide-scrollbars"
                              " --user-data-dir=" +
                              ShellQuote((dir / "profile").string());
  const std::string url = ShellQuote("file://" + page.string());
  run dom = testsupport::RunShell("timeout 120 " + browser + " --dump-dom " + url);
  ASSERT_EQ(0, dom.status) << dom.err;
  // The rendered document: the findings table with the name escaped, the
  // overview and the picture.
  EXPECT_NE(std::string::npos, dom.out.find("问题清单"));
  EXPECT_NE(std::string::npos, dom.out.find("&lt;b&gt;呕土&amp;\"'&lt;/b&gt;")) << dom.out;
  EXPECT_EQ(std::string::npos, dom.out.find("<b>呕土"));
  EXPECT_NE(std::string::npos, dom.out.find("建议"));
  EXPECT_NE(std::string::npos, dom.out.find("药品推荐与注意事项"));
  EXPECT_NE(std::string::npos, dom.out.find("<svg"));
  EXPECT_NE(std::string::npos, dom.out.find("犬细小病毒感染"));

  // The staff's words: the kind by its Chinese name, the place as a line,
  // no codes and no option names.
  EXPECT_NE(std::string::npos, dom.out.find("未知的大类症状")) << dom.out;
  EXPECT_NE(std::string::npos, dom.out.find("第 1 行第 2 列")) << dom.out;
  for (const char* code : {"unknown-symptom", "-ask-script-file", ">template", "opening"}) {
    EXPECT_EQ(std::string::npos, dom.out.find(code)) << code;
  }

  const auto screenshot = [&](const std::string& pageURL, const fs::path& shot) {
    run taken =
        testsupport::RunShell("timeout 120 " + browser + " --window-size=1200,1800 --screenshot=" +
                              ShellQuote(shot.string()) + " " + pageURL);
    ASSERT_EQ(0, taken.status) << taken.err;
    const std::string png = readFile(shot);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ("\x89PNG", png.substr(0, 4));
  };
  screenshot(url, dir / "page.png");

  // A package that cannot be built: the page says so first, then the file
  // at fault with its line, and shows no counts of a package that is not
  // there.
  const std::string broken = askScriptsFile("page_broken", "{\"呕吐\": [\n  {\"title\": \"次数\"，}]}");
  const fs::path failedPage = dir / "failed.html";
  run failed = pet("check " + broken + " -html " + ShellQuote(failedPage.string()));
  ASSERT_EQ(1, failed.status) << failed.err;
  const std::string failedURL = ShellQuote("file://" + failedPage.string());
  run failedDOM = testsupport::RunShell("timeout 120 " + browser + " --dump-dom " + failedURL);
  ASSERT_EQ(0, failedDOM.status) << failedDOM.err;
  const std::string& shown = failedDOM.out;
  const size_t banner = shown.find("话术包无法生成");
  ASSERT_NE(std::string::npos, banner) << shown;
  EXPECT_LT(banner, shown.find("问题清单"));
  EXPECT_NE(std::string::npos, shown.find("第 2 行第 17 列")) << shown;
  EXPECT_NE(std::string::npos, shown.find("文件无法读取")) << shown;
  for (const char* absent : {"card ok", "少生成的话术", "话术包概览", "unreadable"}) {
    EXPECT_EQ(std::string::npos, shown.find(absent)) << absent;
  }
  screenshot(failedURL, dir / "failed.png");

  // Several mistakes at once, as staff make them: a file saved as GBK, a
  // trailing comma, a misspelt record key, full-width braces. Both broken
  // files are on the page with their own sentence and the reader's message
  // folded beneath it; the other files' own findings are there too, and
  // the page says once what waits for the package.
  std::string smallAsk = readFile(fs::path(BACKEND_DIR) / "../docs/症状小类询问话术.json");
  const std::string gbkText = "\xB8\xC9\xBF\xC8";  // 干咳 in GBK
  smallAsk.replace(smallAsk.find("干咳"), std::string("干咳").size(), gbkText);
  std::string guide = readFile(fs::path(BACKEND_DIR) / "../docs/症状确认前引导话术.json");
  guide.replace(guide.rfind('}'), 1, "},");
  guide.replace(guide.rfind("},"), 2, ",}");
  std::string confirm = readFile(fs::path(BACKEND_DIR) / "../docs/疾病确认话术.json");
  confirm.replace(confirm.find("\"template\""), 10, "\"tempalte\"");
  confirm.replace(confirm.find("{{input.pet_name}}"), 18, "｛｛input.pet_name｝｝");
  const fs::path several = docsCopy("page_several", {{"症状小类询问话术.json", smallAsk},
                                                     {"症状确认前引导话术.json", guide},
                                                     {"疾病确认话术.json", confirm}});
  const fs::path severalPage = dir / "several.html";
  run many = pet("check -docs " + ShellQuote(several.string()) + " -html " +
                 ShellQuote(severalPage.string()));
  ASSERT_EQ(1, many.status) << many.err;
  const std::string severalURL = ShellQuote("file://" + severalPage.string());
  run severalDOM = testsupport::RunShell("timeout 120 " + browser + " --dump-dom " + severalURL);
  ASSERT_EQ(0, severalDOM.status) << severalDOM.err;
  const std::string& page3 = severalDOM.out;
  for (const char* text :
       {"文件不是 UTF-8 编码", "最后一项后面多了一个逗号", "拼错的记录键", "全角花括号",
        "<details><summary>读取时的报错</summary>", "要等话术包能够生成之后才会检查"}) {
    EXPECT_NE(std::string::npos, page3.find(text)) << text << "\n" << page3;
  }
  size_t folded = 0;
  for (size_t at = page3.find("<details>"); at != std::string::npos;
       at = page3.find("<details>", at + 1)) {
    ++folded;
  }
  EXPECT_EQ(2u, folded);  // one reader's message for each broken file
  EXPECT_EQ(std::string::npos, page3.find("<details open")) << "the detail is folded";
  screenshot(severalURL, dir / "several.png");

  // The package builds with several mistakes, one of them a text too long
  // to store: the page opens in red with it, each finding at its key.
  std::string asks = readFile(fs::path(BACKEND_DIR) / "../docs/症状询问话术.json");
  asks.replace(asks.find("\"呕吐\""), std::string("\"呕吐\"").size(), "\"呕土\"");
  std::string longTitle;
  for (int i = 0; i < 154; ++i) longTitle += "长";
  asks.replace(asks.find("持续时间"), std::string("持续时间").size(), longTitle);
  const fs::path builds = docsCopy("page_builds", {{"症状询问话术.json", asks}});
  const fs::path buildsPage = dir / "builds.html";
  run built = pet("check -docs " + ShellQuote(builds.string()) + " -html " +
                  ShellQuote(buildsPage.string()));
  ASSERT_EQ(1, built.status) << built.err;  // the long title stops the seeding
  const std::string buildsURL = ShellQuote("file://" + buildsPage.string());
  run buildsDOM = testsupport::RunShell("timeout 120 " + browser + " --dump-dom " + buildsURL);
  ASSERT_EQ(0, buildsDOM.status) << buildsDOM.err;
  for (const char* text : {"banner bad", "标题连同前面的「咳嗽」最多 128 个字，现在 156 个字",
                            "「呕土」不是大类症状，其下 3 条话术不会被使用", "第 26 行第 3 列"}) {
    EXPECT_NE(std::string::npos, buildsDOM.out.find(text)) << text << "\n" << buildsDOM.out;
  }
  screenshot(buildsURL, dir / "builds.png");
}

}  // namespace
