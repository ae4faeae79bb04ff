// read_track_map end to end: the input it needs, text files against the cap, files that are no
// regular files, workbooks made by python3-openpyxl and python3-odf (and packages put
// together from their XML where those cannot), and real files written by spreadsheet
// applications; legacy .xls files made by python3-xlwt, and binary workbooks put together record
// by record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "ask_velkora/tools/tools.h"
#include "build_paths.h"
#include "common/process.h"
#include "common/utf8.h"
#include "support/repeated_text.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace velkora::ask_velkora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kMarker = "\n\u2026(truncated)";

// The `content` of a successful call, or "<error: …>".
std::string content_of(const fs::path& path) {
  const ToolOutcome out = read_track_map(json{{"path", path.string()}});
  const json result = json::parse(out.text);
  if (out.is_error)
    return "<error: " + result.value("error", std::string("?")) + ">";
  return result.value("content", std::string("?"));
}

using testing::repeated;

TEST(ReadTrackMap, NeedsANonEmptyPathText) {
  const std::string refused = R"({"error":"read_track_map needs a non-empty 'path'.","ok":false})";
  for (const json& input :
       {json::object(), json{{"path", "   "}}, json{{"path", 5}}, json{{"path", ""}},
        json{{"path", "\u3000\t"}}, json{{"file", "/x"}}, json("/etc/hosts"), json(nullptr)}) {
    EXPECT_EQ(read_track_map(input), (ToolOutcome{refused, true})) << input.dump();
  }
}

TEST(ReadTrackMap, ThePathIsUsedAsReceived) {
  TempDir dir;
  testing::put_file(dir / "map.csv ", "Angle,Track\n\"ISO 2\",\u00e9\n");
  EXPECT_EQ(
      read_track_map(json{{"path", (dir / "map.csv ").string()}}),
      (ToolOutcome{"{\"content\":\"Angle,Track\\n\\\"ISO 2\\\",\u00e9\\n\",\"ok\":true}", false}));
  const std::string missing = (dir / "map.csv").string();
  EXPECT_EQ(read_track_map(json{{"path", missing}}),
            (ToolOutcome{"{\"error\":\"file not found: " + missing + "\",\"ok\":false}", true}));
}

TEST(ReadTrackMapText, TheCapCountsCharacters) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string content;
  };
  const std::string e200k = repeated("\u00e9", 200'000);  // 400,000 bytes
  const std::string smiles200k = repeated("\U0001F600", 200'000);
  const std::string ascii = repeated("a", 2'000'000);
  const std::vector<Case> cases = {
      {"exactly.txt", e200k, e200k},
      {"one-more.txt", e200k + "\u00e9", e200k + kMarker},
      {"four-byte.txt", smiles200k, smiles200k},
      {"four-byte-more.txt", smiles200k + "\U0001F600x", smiles200k + kMarker},
      {"ascii.log", ascii, ascii.substr(0, 200'000) + kMarker},
      {"empty.txt", "", ""},
  };
  for (const Case& c : cases) {
    testing::put_file(dir / c.name, c.text);
    EXPECT_TRUE(content_of(dir / c.name) == c.content) << c.name;
  }
}

TEST(ReadTrackMapText, TextThatIsNotUtf8) {
  TempDir dir;
  testing::put_file(dir / "latin1.csv", "Caf\xe9,1\n");
  EXPECT_EQ(content_of(dir / "latin1.csv"),
            "<error: read file: stream did not contain valid UTF-8>");
}

TEST(ReadTrackMapText, TheExtensionChoosesTheReader) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"MAP.XLSX", "<error: open workbook: Not a zip archive>"},
      {"map.Ods", "<error: open workbook: Not a zip archive>"},
      {"map.xlsm", "<error: open workbook: Not a zip archive>"},
      {"map.xls", "<error: open workbook: not a compound file (no .xls workbook)>"},
      {"map.XLSB", "<error: open workbook: Not a zip archive>"},
      {"map.csv", "Angle,Track\n"},
      {"notes", "Angle,Track\n"},
      {"map.xlsx.bak", "Angle,Track\n"},
      {".xlsx", "Angle,Track\n"},
      {"map.x\xff", "Angle,Track\n"},
  };
  for (const Case& c : cases) {
    testing::put_file(dir / c.name, "Angle,Track\n");
    EXPECT_EQ(content_of(dir / c.name), c.content) << c.name;
  }
}

// None of these may keep the assistant waiting: they answer without reading what never ends.
TEST(ReadTrackMapText, FilesThatAreNoRegularFiles) {
  TempDir dir;
  const fs::path fifo = dir / "fifo.csv";
  const fs::path fifo_book = dir / "fifo.xlsx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_book.c_str(), 0600), 0);
  for (const fs::path& path : {fs::path("/dev/zero"), fifo, fifo_book, dir.path()})
    EXPECT_EQ(content_of(path), "<error: read file: not a regular file>") << path;

  // 2 GiB that take no room: only the characters that can be shown are read.
  for (const std::string name : {"sparse.txt", "sparse.xlsx"}) {
    const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 2LL << 30), 0);
    ::close(fd);
  }
  EXPECT_TRUE(content_of(dir / "sparse.txt") == std::string(200'000, '\0') + kMarker);
  EXPECT_EQ(content_of(dir / "sparse.xlsx"), "<error: open workbook: Not a zip archive>");
}

// ---- workbooks -------------------------------------------------------------------------------

// A workbook that make_workbooks.py writes, made on first use.
fs::path made(const std::string& name) {
  static TempDir dir("velkora-workbooks");
  static std::mutex mutex;
  const fs::path path = dir / name;
  std::lock_guard lock(mutex);
  if (!fs::exists(path)) {
    const CapturedOutput out =
        run_capture({.program = "/usr/bin/python3",
                     .args = {VELKORA_SOURCE_DIR "/tests/cpp/ask_velkora/make_workbooks.py",
                              dir.path().string(), name}});
    if (!out.status.success())
      ADD_FAILURE() << "make_workbooks.py " << name << ": " << out.stderr_bytes;
  }
  return path;
}

TEST(ReadTrackMapWorkbook, TheThreeByThreeExample) {
  // Sheet A: 1, empty, x / an empty row / y and two empty cells; sheet B adds nothing.
  for (const std::string name :
       {"example.xlsx", "example.xlsm", "example.ods", "example.xls", "example.xlsb"})
    EXPECT_EQ(content_of(made(name)), "## Sheet: A\n1\t\tx\n\ny\n\n") << name;
}

TEST(ReadTrackMapWorkbook, WorkbooksWithoutCells) {
  for (const fs::path& path :
       {made("empty.xlsx"), made("empty.ods"),
        fs::path(VELKORA_SOURCE_DIR) / "../shared/fixtures/workbooks/empty_sheet.xlsx"}) {
    EXPECT_EQ(content_of(path), "<error: workbook has no readable cells>") << path;
  }
}

TEST(ReadTrackMapWorkbook, CellsOfEveryKind) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"kinds.xlsx",
       "## Sheet: Kinds\n3\n0.1\n-2.5\n1000000000000000000000\n0.00000015\n42\ntrue\nfalse\n"
       "44197.5\n42663\n#DIV/0!\n#N/A\n#NAME?\n#NULL!\n#NUM!\n#REF!\n#VALUE!\ntext\n padded\n"
       "ISO 2 \u2014 Lav\n\n"},
      // The rectangle starts at C5: a styled A1 without a value does not count, nor does the
      // stated dimension; a cell of blanks is a value, its row blank.
      {"offset.xlsx", "## Sheet: Offset\nc5\n\n\t\te7\n\n"},
      // Shared strings (plain, rich runs, phonetic runs left out, kept blanks, escaped
      // characters), rows and cells without references, inline rich text, a cached formula
      // text, a formula never calculated, an empty shared string, boolean, error, ISO date.
      {"strings.xlsx",
       "## Sheet: Strings\nplain\tBold and plain\n\u6771\u4eac\t  \tline\r\nbreak _x0041_\n"
       "inline\tab\ntrue\t#DIV/0!\t2021-01-01T10:10:10\t3\n\n"},
      {"prefixed.xlsx", "## Sheet: Prefixed\n1\ttwo\n\n"},
      // Repeated rows and cells, elements for spaces, tabs and line breaks, paragraphs, a
      // comment left out, a covered cell, typed values; column A is empty throughout.
      {"features.ods",
       "## Sheet: Features\n3\t0.1\t0.25\t-12.5\ttrue\t2021-01-01T10:10:10\tPT10H10M10S\n"
       "rep\trep\trep\nrep\trep\trep\na   b\tc\nd\nsecond paragraph\t\tfrom attribute\n7\n\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(content_of(made(c.name)), c.content) << c.name;
}

// The binary formats store numbers as RK values (30-bit integers or truncated doubles, either
// possibly in hundredths), doubles, or cached formula results; strings inline or shared.
TEST(ReadTrackMapWorkbook, BinaryCellsOfEveryKind) {
  std::string long_text;
  for (int i = 0; i < 9000; ++i)
    long_text += static_cast<char>('A' + i % 26);
  long_text += "\u00e9\u6771";
  // RK whole and in hundredths, truncated doubles as such and in hundredths; then each error
  // code; booleans and plain numbers; cached formula results (number, text, boolean, error,
  // empty text, a date serial).
  const std::string rk_row = "42\t-7\t12.34\t-0.05\t44197.5\t0.125\n";
  const std::string errors_row = "#NULL!\t#DIV/0!\t#VALUE!\t#REF!\t#NAME?\t#NUM!\t#N/A\t#DATA!\n";
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      // Written by a spreadsheet library: dates are formatted numbers and stay serials; the
      // long string runs on over CONTINUE records.
      {"kinds.xls",
       "## Sheet: Kinds\n3\n0.1\n-2.5\n1000000000000000000000\n0.00000015\n42\n-7\n12.34\ntrue\n"
       "false\n44197.5\n42663\n#NULL!\n#DIV/0!\n#VALUE!\n#REF!\n#NAME?\n#NUM!\n#N/A\ntext\n"
       " padded\nISO 2 \u2014 Lav\n" +
           long_text + "\n\n"},
      {"records.xls", "## Sheet: Records\n" + rk_row + "1\t2.5\t0.75\n" +
                          "2.5\tsum \u2014 ok\ttrue\t#REF!\t\t44197\n" + errors_row +
                          "true\tfalse\tlabel \u263a\t\t-0.001\n\n"},
      {"kinds.xlsb", "## Sheet: Kinds\n" + rk_row + errors_row +
                         "true\tfalse\t0.1\t1000000000000000000000\tinline \U0001F600\t padded "
                         "\trich\n2.5\tsum\ttrue\t#REF!\n\n"},
      // Shared strings broken across records: from one byte per character to two, after a
      // header that ends a record, with formatting runs and phonetic text on both sides of a
      // break; a formula's text continued the same way.
      {"continued.xls",
       "## Sheet: Strings\nabc\u6771\u4eac!\n\u00e9t\u00e9\nrich\u00ff\nlast\nab\u00e9\u00e8\n\n"},
      // The rectangle starts at C5: formatted cells without values do not count.
      {"offset.xls", "## Sheet: Offset\nc5\n\n\t\te7\n\n"},
      {"offset.xlsb", "## Sheet: Offset\nc5\n\n\t\te7\n\n"},
      {"encrypted.xls", "<error: open workbook: encrypted>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(content_of(made(c.name)), c.content) << c.name;
}

// A damaged sheet is reported under its heading and the others are read; a damaged container
// does not open. Nothing is read outside the file, and no chain is followed in circles.
TEST(ReadTrackMapWorkbook, DamagedBinaryWorkbooks) {
  EXPECT_EQ(content_of(made("damaged_sheets.xls")),
            "## Sheet: One\n1\n\n"
            "## Sheet: Missing string (unreadable: shared string 3 does not exist)\n\n"
            "## Sheet: Odd error (unreadable: the cell at row 1, column 1 holds an unknown error "
            "code 153)\n\n"
            "## Sheet: Rows back (unreadable: row 1 comes after row 2)\n\n"
            "## Sheet: Short record (unreadable: a NUMBER record ends early)\n\n"
            "## Sheet: Two\n2\n\n"
            "## Sheet: Cut (unreadable: the stream ends inside a record)\n\n");
  EXPECT_EQ(content_of(made("damaged_sheets.xlsb")),
            "## Sheet: One\n1\n\n"
            "## Sheet: Missing string (unreadable: xl/worksheets/sheet2.bin: shared string 5 does "
            "not exist)\n\n"
            "## Sheet: Odd error (unreadable: the cell at row 1, column 1 holds an unknown error "
            "code 153)\n\n"
            "## Sheet: Gone (unreadable: xl/worksheets/sheet4.bin is missing)\n\n"
            "## Sheet: Short cell (unreadable: a cell record ends early)\n\n"
            "## Sheet: Long size (unreadable: xl/worksheets/sheet6.bin: the data ends inside a "
            "record)\n\n"
            "## Sheet: Two\n1\n\n");

  const fs::path whole = made("damaged_files.xls");
  EXPECT_TRUE(content_of(whole).starts_with("## Sheet: Big\n0\n1\n2\n")) << "the undamaged file";
  struct Case {
    std::string what;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"loop", "the stream's sector chain runs in a circle"},
      {"outside", "the stream's sector chain leaves the compound file"},
      {"cut", "a table sector of the compound file lies outside it"},
      {"header", "the compound file header is not valid"},
      {"no_workbook", "the compound file holds no Workbook stream"},
      {"book", "workbooks older than Excel 97 cannot be read"},
      {"biff5", "workbooks older than Excel 97 cannot be read"},
      {"text", "not a compound file (no .xls workbook)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_of(whole.parent_path() / ("damaged_" + c.what + ".xls")),
              "<error: open workbook: " + c.error + ">")
        << c.what;
  }
}

// Lines are added until the text passes 200,000 characters: the line that passes it stays
// whole, the marker follows, nothing after it is read.
std::string capped(std::string text, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    text += line + "\n";
    if (utf8_char_count(text) > 200'000)
      return text + kMarker + "\n";
  }
  ADD_FAILURE() << "the lines never pass the cap";
  return text;
}

TEST(ReadTrackMapWorkbook, TheCapEndsTheText) {
  std::vector<std::string> big;
  for (int i = 1; i <= 3000; ++i) {
    const std::string n = std::to_string(i);
    big.push_back("row " + std::string(4 - n.size(), '0') + n + " " + repeated("\u00e9", 90));
  }
  EXPECT_EQ(content_of(made("cap_second_sheet.xlsx")),
            capped("## Sheet: Small\nAngle\tTrack\tName\nISO 1\t1\tBoom\n\n## Sheet: Big\n", big));

  std::vector<std::string> lines;
  for (int i = 1; i <= 2100; ++i) {
    const std::string n = std::to_string(i);
    lines.push_back("line " + std::string(4 - n.size(), '0') + n + " " + std::string(90, 'x'));
  }
  EXPECT_EQ(content_of(made("cap_first_sheet.ods")), capped("## Sheet: Big\n", lines));
}

TEST(ReadTrackMapWorkbook, SheetsThatCannotBeRead) {
  EXPECT_EQ(read_track_map(json{{"path", (made("unreadable_only.xlsx")).string()}}),
            (ToolOutcome{"{\"content\":\"## Sheet: Broken (unreadable: xl/worksheets/sheet1.xml: "
                         "the document ends inside an element)\\n\\n\",\"ok\":true}",
                         false}));
  EXPECT_EQ(content_of(made("unreadable_second.xlsx")),
            "## Sheet: One\n1\n\n"
            "## Sheet: Gone (unreadable: xl/worksheets/sheet2.xml is missing)\n\n"
            "## Sheet: Bad (unreadable: xl/worksheets/sheet3.xml: shared string 7 does not "
            "exist)\n\n"
            "## Sheet: Three\n3\n\n");
}

// What some writers put in a package: a shared-string cell with an empty value (an empty
// cell), and part names with '\' between folders (the same parts).
TEST(ReadTrackMapWorkbook, EmptySharedValuesAndBackslashedPartNames) {
  EXPECT_EQ(content_of(made("empty_shared_value.xlsx")), "## Sheet: Sparse\n\tkept\n5\n\n");
  EXPECT_EQ(content_of(made("backslashes.xlsx")), "## Sheet: Slashed\nfound\t2\n\n");
}

TEST(ReadTrackMapWorkbook, PackagesThatCannotBeOpened) {
  EXPECT_EQ(content_of(made("not_a_zip.xlsx")), "<error: open workbook: Not a zip archive>");
  // 300 MiB from 300 KiB: refused before any of it is inflated.
  EXPECT_EQ(content_of(made("bomb.xlsx")),
            "<error: open workbook: xl/worksheets/sheet1.xml expands to more than 256 MiB>");
}

// Files written by spreadsheet applications. Their cells were checked against the files by
// hand (chart and hidden sheets, date serials and ISO dates, formula results, error cells, a
// merged cell over covered ones that still hold a value).
TEST(ReadTrackMapRealFiles, RenderWhatTheFilesHold) {
  const fs::path dir = fs::path(VELKORA_SOURCE_DIR) / "../shared/fixtures/workbooks";
  const std::string any_sheets =
      "## Sheet: Visible\n1\t2\n3\t4\n5\t6\n\n"
      "This workbook contains 4 sheets: Visible, Hidden, VeryHidden and Chart\n\n";
  const std::string issues_tail =
      "## Sheet: Sheet1\n0\n\n## Sheet: issue2\n1\ta\n2\tb\n3\tc\n\n## Sheet: issue5\n0.5\n\n"
      "## Sheet: issue6\n1\n2\nab\nfalse\n\n"
      "## Sheet: spc_chrs\n&\n<\n>\naaa ' aaa\n\"\n\u263a\n\u058d\n"
      "\u00e0\u00e2\u00e9\u00ea\u00e8\u00e7\u00f6\u00ef\u00ee\u00ab\u00bb\n\n";
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"any_sheets.xlsx", any_sheets},
      {"any_sheets.ods", any_sheets},
      {"date.xlsx", "## Sheet: Sheet1\n44197\t15\n44198\t16\n10.6320601851852\t17\n\n"},
      {"date.ods",
       "## Sheet: Sheet1\n2021-01-01\t15\n2021-01-01T10:10:10\t16\nPT10H10M10S\t17\n"
       "PT10H10M10.123456S\t18\n\n"},
      {"errors.xlsx", "## Sheet: Feuil1\n#DIV/0!\n#NAME?\n#VALUE!\n#NULL!\n#REF!\n#NUM!\n#N/A\n\n"},
      {"covered.ods", "## Sheet: sheet1\na1\na2\na3\n\n"},
      {"issues.xlsx", "## Sheet: datatypes\n1\n1.5\nab\nfalse\ntest\n42663\n\n" + issues_tail},
      {"issues.ods",
       "## Sheet: datatypes\n1\n1.5\nab\nfalse\ntest\n2016-10-20T00:00:00\n\n" + issues_tail},
  };
  for (const Case& c : cases)
    EXPECT_EQ(content_of(dir / c.name), c.content) << c.name;

  // The binary files hold the same cells as their siblings, except where noted: the .xls and
  // .xlsb of the date files store the fraction with all its digits where the .xlsx stores 15
  // significant ones, and the 1904 files store serials counted from 1904.
  const std::string dates = "## Sheet: Sheet1\n44197\t15\n44198\t16\n";
  const std::string dates_1904 = "## Sheet: Sheet1\n42735\t15\n42736\t16\n";
  const std::string issues_common = "## Sheet: datatypes\n1\n1.5\nab\nfalse\ntest\n42663\n\n";
  const std::vector<Case> binary = {
      {"any_sheets.xls", any_sheets},
      {"any_sheets.xlsb", any_sheets},
      {"date.xls", dates + "10.632060185185185\t17\n\n"},
      {"date.xlsb", dates + "10.6320601851852\t17\n\n"},
      {"date_1904.xls", dates_1904 + "10.632060185185185\t17\n\n"},
      {"date_1904.xlsb", dates_1904 + "10.6320601851852\t17\n\n"},
      // The .xls lacks the sheet of special characters; the .xlsb orders its sheets its own way.
      {"issues.xls", issues_common + issues_tail.substr(0, issues_tail.find("## Sheet: spc_chrs"))},
      {"issues.xlsb", issues_common +
                          "## Sheet: issue2\n1\ta\n2\tb\n3\tc\n\n## Sheet: Sheet1\n0\n\n" +
                          issues_tail.substr(issues_tail.find("## Sheet: issue5"))},
  };
  for (const Case& c : binary)
    EXPECT_EQ(content_of(dir / c.name), c.content) << c.name;
}

}  // namespace
}  // namespace velkora::ask_velkora
