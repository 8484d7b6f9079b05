/*
 * Checks how text is taken out of documents by a separate reader process, and tests the office and
 * RTF parsers by direct calls as well. ChildDocumentText is given the path of a reader program,
 * runs it for each document, and returns its output or nothing on failure. Tests replace that
 * program with a probe that reports what it may do, or with shell scripts that misbehave, to check
 * confinement, resource limits and clean-up. The remaining tests cover file facts and the path
 * from dropped files to their combined text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "assistant/Dropped.h"
#include "platform/linux/ChildDocumentText.h"
#include "platform/linux/OfficeZipText.h"
#include "platform/linux/RtfText.h"
#include "support/Text.h"

namespace qv {
namespace {

using Kind = DocumentText::Kind;
namespace fs = std::filesystem;

const std::string kDocuments = std::string(QV_FIXTURES) + "/documents/";
// The text shared by the plan fixtures in their various formats. Its accented letters and long
// dash make a wrong character conversion show up.
const std::string kPlan =
    "Quarterly plan\nShip the café menu by Friday — then review the naïve estimates.\n"
    "Second paragraph: 3 owners, 12 tasks.";

// The build may name the reader under test; otherwise the installed one is used.
std::string reader() {
#ifdef QV_READER
  return QV_READER;
#else
  return ChildDocumentText::installedReader();
#endif
}

// The tests' copy of the reader, which reports what it may do once confined.
std::string probeReader() {
#ifdef QV_READER_PROBE_PROGRAM
  return QV_READER_PROBE_PROGRAM;
#else
  // Without a path from the build, the probe is looked for in the folder of the installed reader.
  return (fs::path(ChildDocumentText::installedReader()).parent_path() / "quorvane-voice-reader-probe")
      .string();
#endif
}

bool kernelHasLandlock() {
  // With the version flag, a null attribute and size 0, the call creates no ruleset and returns
  // the interface version, which is at least 1. It returns -1 where Landlock is absent or
  // disabled.
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& bytes,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the permissions change and a script is no longer open for writing when it is run.
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

// A stand-in reader written as a shell script.
fs::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir.path() / name;
  writeFile(path, "#!/bin/sh\n" + body, fs::perms::owner_all);
  return path;
}

// Whether a process still runs (a zombie no longer does).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program's name stands in parentheses and may itself contain spaces or a closing one, so
  // the last one is sought. The state letter is two characters on: in "42 (sh) S" the parenthesis
  // is at 6 and the S at 8.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits (a generous real time, not a measured one) for a killed process to be gone.
bool endsSoon(pid_t pid) {
  // Up to 1000 rounds of 10 ms, about ten seconds, and it stops as soon as the process is gone.
  for (int i = 0; i < 1000 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !running(pid);
}

// A missing file gives an empty list, which the caller must check before it takes the first id.
std::vector<pid_t> pidsIn(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

TEST(ChildDocumentText, ReadsEveryKindOfDocument) {
  ChildDocumentText documents(reader());
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"plan.pdf", Kind::pdf}, {"plan.docx", Kind::docx}, {"plan.odt", Kind::odt},
      {"plan.rtf", Kind::rtf}, {"plan.doc", Kind::doc},
  };
  for (const auto& [file, kind] : cases) {
    const auto text = documents.text(kDocuments + file, kind);
    ASSERT_TRUE(text) << file;
    // Formats may differ in the white space around the text and in what follows it, so only the
    // trimmed beginning is compared.
    EXPECT_EQ(text::trimmed(*text).substr(0, kPlan.size()), kPlan) << file;
  }
}

TEST(ChildDocumentText, RefusesWhatIsNotTheKindAsked) {
  ChildDocumentText documents(reader());
  // DOCX and ODT are both zip archives, so refusing one as the other takes more than recognising
  // the container. The list also holds text that is not valid UTF-8 and a file that does not
  // exist.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"invalid-utf8.txt", Kind::text}, {"plan.docx", Kind::odt}, {"plan.odt", Kind::docx},
      {"plan.odt", Kind::pdf},          {"plan.rtf", Kind::doc},  {"plan.pdf", Kind::rtf},
      {"missing.txt", Kind::text},
  };
  for (const auto& [file, kind] : cases) EXPECT_FALSE(documents.text(kDocuments + file, kind)) << file;
}

TEST(ChildDocumentText, ArchivesPastTheirBoundsAreUnreadable) {
  ChildDocumentText documents(reader());
  // Declares 3 GiB for its text part.
  EXPECT_FALSE(documents.text(kDocuments + "bomb.docx", Kind::docx));
  // Declares 50,000 bytes and inflates to 8 MiB.
  EXPECT_FALSE(documents.text(kDocuments + "liar.docx", Kind::docx));

  // Each bound on its own, lowered so the small fixture crosses it.
  const std::string docx = bytesOf(kDocuments + "plan.docx");
  // With the default bounds the fixture reads, so each refusal that follows comes from the bound
  // lowered for it.
  ASSERT_TRUE(office::archiveText(docx, office::Format::docx));
  office::Bounds entries;
  entries.maxEntries = 3;
  EXPECT_FALSE(office::archiveText(docx, office::Format::docx, entries));
  office::Bounds unpacked;
  unpacked.maxUnpacked = 100;
  EXPECT_FALSE(office::archiveText(docx, office::Format::docx, unpacked));
  office::Bounds ratio;
  ratio.ratioFrom = 0;
  ratio.maxRatio = 1;
  EXPECT_FALSE(office::archiveText(docx, office::Format::docx, ratio));
  office::Bounds text;
  // This bound cuts the text short instead of refusing the archive: 15 characters up to and
  // including the line break, then the 5 of "Ship ", make 20.
  text.maxText = 20;
  EXPECT_EQ(office::archiveText(docx, office::Format::docx, text), "Quarterly plan\nShip ");
}

TEST(ChildDocumentText, ALongTableReads) {
  // 4,000 rows, whose XML packs 144:1.
  ChildDocumentText documents(reader());
  // Highly repetitive but genuine content must pass the default bounds and come through whole.
  const auto text = documents.text(kDocuments + "rota.docx", Kind::docx);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 12), "Weekly rota\n");
  size_t shifts = 0;
  // The search resumes one past each match, so every occurrence is counted once, one for each row.
  for (size_t at = text->find("Front desk"); at != std::string::npos; at = text->find("Front desk", at + 1))
    ++shifts;
  EXPECT_EQ(shifts, 4000u);
}

TEST(ChildDocumentText, OfficeXmlKeepsTabsBreaksAndSpacing) {
  const std::string docx =
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
      R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"><w:body>)"
      R"(<w:p><w:r><w:t>a</w:t><w:tab/><w:t xml:space="preserve"> b </w:t><w:br/><w:t>c</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>d</w:t></w:r></w:p>)"
      R"(<mc:AlternateContent><mc:Choice><w:p><w:r><w:t>once</w:t></w:r></w:p></mc:Choice>)"
      R"(<mc:Fallback><w:p><w:r><w:t>once</w:t></w:r></w:p></mc:Fallback></mc:AlternateContent>)"
      R"(</w:body></w:document>)";
  // Deleted text and field instructions are left out, and of the alternate content one branch is
  // taken, so "once" appears a single time. Each paragraph ends with a line break.
  EXPECT_EQ(office::xmlText(docx, office::Format::docx), "a\t b \nc\nd\nonce\n");

  // A repeat count of 3 gives three spaces, the footnote is left out, and the white space around
  // and inside "spread out", line break included, shrinks to single spaces.
  const std::string odt =
      R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
      R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>)"
      R"(<text:h>Title</text:h><text:p>a<text:s text:c="3"/>b<text:tab/>c<text:line-break/>d)"
      R"(<text:note><text:note-body><text:p>footnote</text:p></text:note-body></text:note></text:p>)"
      R"(<text:p>  spread
   out  </text:p><text:p><text:s text:c="4000000000"/></text:p></office:text></office:body>)"
      R"(</office:document-content>)";
  const auto text = office::xmlText(odt, office::Format::odt, 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 30), "Title\na   b\tc\nd\n spread out \n ");
  // The last paragraph asks for four billion spaces. The limit of 100 stops it: 29 characters come
  // before, so 71 spaces are kept.
  EXPECT_EQ(text->size(), 100u);

  // XML that ends with its elements still open gives no text at all.
  EXPECT_FALSE(office::xmlText("<w:document><w:p>", office::Format::docx));
  // Nesting deeper than any stack would hold.
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += "<w:p>";
  deep += "<w:t>x</w:t>";
  for (int i = 0; i < 200'000; ++i) deep += "</w:p>";
  // The limit of 10 leaves the x and nine of the line breaks that the closing paragraphs would
  // add.
  const auto nested = office::xmlText(deep, office::Format::docx, 10);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, "x\n\n\n\n\n\n\n\n\n");
}

TEST(ChildDocumentText, ConvertsRtf) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"{\\rtf1 Hello\\par World}", "Hello\nWorld"},
      {"  {\\rtf1\\ansi\\ansicpg1252 caf\\'e9\\tab x}", "café\tx"},
      {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "При"},
      {"{\\rtf1{\\fonttbl{\\f0\\fcharset204 Arial;}{\\f1 Times;}}\\f1 a\\f0\\'cf}", "aП"},
      {"{\\rtf1\\uc1 \\u8212?\\u-10179?\\u-8694?!}", "—\U0001F60A!"},
      {"{\\rtf1{\\*\\generator Writer;}{\\info{\\title T}}{\\pict 0102}{\\field{\\*\\fldinst PAGE}{\\fldrslt "
       "7}}}",
       "7"},
      {"{\\rtf1 a\\{b\\}c\\\\ \\bin3 xyzd\\~e}", "a{b}c\\ d\u00A0e"},
      {"{\\rtf1 open", "open"},
      {"Hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [rtf, plain] : cases) EXPECT_EQ(rtf::plainText(rtf), plain) << rtf;
  // The header goes in after the first brace, so this is valid RTF at the start and is refused for
  // its 2000 nested groups.
  EXPECT_FALSE(rtf::plainText(std::string(2000, '{').insert(1, "\\rtf1")));

  ChildDocumentText documents(reader());
  // RTF can also be handed over as bytes instead of a path, and must give the same text as the
  // file.
  const auto fromBytes = documents.rtfText(bytesOf(kDocuments + "plan.rtf"));
  ASSERT_TRUE(fromBytes);
  EXPECT_EQ(text::trimmed(*fromBytes), kPlan);
  EXPECT_FALSE(documents.rtfText("not rtf"));
}

// What glibc's iconv itself makes of `bytes`, flushed to the end; nothing when it refuses them.
std::optional<std::string> iconvAnswer(const std::string& charset, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four output bytes for each input byte, with some to spare, leave room for the UTF-8 form.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* to = out.data();
  size_t toLeft = out.size();
  // The second call, without input, flushes what the converter still holds. Code pages with
  // combining marks keep a letter back until they see what follows, so without it the last letter
  // could be missing.
  const bool whole = iconv(cd, &in, &inLeft, &to, &toLeft) != static_cast<size_t>(-1) &&
                     iconv(cd, nullptr, nullptr, &to, &toLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!whole) return std::nullopt;
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

std::string escapedBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The byte is unsigned so that the shift gives an index from 0 to 15; 0xE9 becomes \'e9.
  for (unsigned char b : bytes) out += std::string("\\'") + kHex[b >> 4] + kHex[b & 15];
  return out;
}

TEST(ChildDocumentText, RtfCodePagesDecodeAsIconvDoes) {
  // Letters that the combining-mark code pages hold back until they know what follows.
  EXPECT_EQ(rtf::plainText("{\\rtf1\\ansi\\ansicpg1255 \\'e0\\'e1\\'e2}"), "אבג");
  EXPECT_EQ(rtf::plainText("{\\rtf1\\ansi\\ansicpg1258 a\\'e0 Vi}"), "aà Vi");
  EXPECT_EQ(rtf::plainText("{\\rtf1{\\fonttbl{\\f0\\fcharset177 David;}}\\f0 \\'f9\\'ec\\'e5\\'ed}"), "שלום");
  // An undefined byte after a held letter: the letter, then the replacement.
  EXPECT_EQ(rtf::plainText("{\\rtf1\\ansi\\ansicpg1255 \\'e0\\'ff}"), "א\uFFFD");

  struct Page {
    int number;
    std::string charset;  // iconv's name for it
    // Double-byte pages: characters to try. Single-byte pages: empty, for every byte iconv defines.
    std::string characters;
  };
  const std::vector<Page> pages = {
      {437, "CP437", ""},
      {850, "CP850", ""},
      {852, "CP852", ""},
      {866, "CP866", ""},
      {874, "CP874", ""},
      {1250, "CP1250", ""},
      {1251, "CP1251", ""},
      {1252, "CP1252", ""},
      {1253, "CP1253", ""},
      {1254, "CP1254", ""},
      {1255, "CP1255", ""},
      {1256, "CP1256", ""},
      {1257, "CP1257", ""},
      {1258, "CP1258", ""},
      {10000, "MACINTOSH", ""},
      {932, "CP932", "\x82\xa0\x8a\xbf\x8e\x9a"},
      {936, "CP936", "\xc4\xe3\xba\xc3"},
      {949, "CP949", "\xbe\xc8\xb3\xe7"},
      {950, "BIG5", "\xa4\xa4\xa4\xe5"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.charset);
    const std::string head = "{\\rtf1\\ansi\\ansicpg" + std::to_string(page.number) + " ";
    if (!page.characters.empty()) {
      // Not every byte stands alone in a double-byte page, so a few whole characters are compared
      // instead of single bytes.
      const auto expected = iconvAnswer(page.charset, page.characters);
      ASSERT_TRUE(expected);
      EXPECT_EQ(rtf::plainText(head + escapedBytes(page.characters) + "}"), expected);
      continue;
    }
    // All the bytes in one run, and each byte on its own between plain letters.
    std::string bytes, apart, expectedApart;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::string one(1, static_cast<char>(b));
      // Bytes that iconv refuses are left out of the input and of the expected text alike.
      const auto answer = iconvAnswer(page.charset, one);
      if (!answer) continue;
      bytes += one;
      // The plain x after each byte forces a held letter out before the next one arrives.
      apart += escapedBytes(one) + "x";
      expectedApart += *answer + "x";
    }
    // The whole run is converted afresh, not joined from the single answers, because neighbouring
    // letters and marks may combine into one character.
    const auto expected = iconvAnswer(page.charset, bytes);
    ASSERT_TRUE(expected);
    EXPECT_EQ(rtf::plainText(head + escapedBytes(bytes) + "}"), expected);
    EXPECT_EQ(rtf::plainText(head + apart + "}"), expectedApart);
  }
}

TEST(ChildDocumentText, FactsComeFromTheFileSystem) {
  test::TempDir dir;
  ChildDocumentText documents(reader());
  fs::create_directory(dir.path() / "Folder");
  writeFile(dir.path() / "Report.PDF", "x");
  writeFile(dir.path() / "notes", "hello");

  // The type follows from the extension whatever its case, and a name without an extension has no
  // type.
  EXPECT_EQ(documents.facts((dir.path() / "Report.PDF").string()),
            (DocumentText::Facts{true, 1, "application/pdf"}));
  EXPECT_EQ(documents.facts((dir.path() / "notes").string()), (DocumentText::Facts{true, 5, std::nullopt}));
  // A folder does have facts, merely not those of a regular file; only a missing path gives
  // nothing.
  const auto folder = documents.facts((dir.path() / "Folder").string());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->regularFile);
  EXPECT_FALSE(documents.facts((dir.path() / "missing.txt").string()));

  // A type recorded with the file wins over its extension.
  const std::string type = "text/plain";
  // Some file systems refuse user attributes; the check is then passed over instead of failing.
  if (::setxattr((dir.path() / "Report.PDF").c_str(), "user.mime_type", type.data(), type.size(), 0) == 0) {
    EXPECT_EQ(documents.facts((dir.path() / "Report.PDF").string())->contentType, "text/plain");
  }
}

TEST(ChildDocumentText, DroppedDocumentsEndToEnd) {
  test::TempDir dir;
  ChildDocumentText documents(reader());
  fs::copy_file(kDocuments + "plan.docx", dir.path() / "NOTES.DOCX");
  fs::create_directory(dir.path() / "Folder");
  writeFile(dir.path() / "data.json", "{\"total\": 3}\n");
  // Sparse: 21 MiB that take no room on disk.
  {
    const int fd = ::open((dir.path() / "big.pdf").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data: 21 << 20 is 22,020,096 bytes.
    ASSERT_EQ(::ftruncate(fd, 21 << 20), 0);
    ::close(fd);
  }
  auto path = [&](const std::string& name) { return (dir.path() / name).string(); };

  const auto one = Dropped::read(Dropped::Payload::ofFiles({path("NOTES.DOCX")}), documents);
  // A single document gives its bare text with its name kept apart. With two, each text is headed
  // by its file name and a blank line parts them.
  EXPECT_EQ(one, (Dropped{kPlan, "NOTES.DOCX", false}));
  const auto two =
      Dropped::read(Dropped::Payload::ofFiles({path("NOTES.DOCX"), path("data.json")}), documents);
  EXPECT_EQ(two.text, "NOTES.DOCX\n" + kPlan + "\n\ndata.json\n{\"total\": 3}");

  struct Case {
    std::string path;
    std::string description;
  };
  const std::vector<Case> failures = {
      {path("Folder"), "There's no text to read in Folder"},
      {path("big.pdf"), "big.pdf is too big to drop in"},
      {kDocuments + "scan.pdf", "There's no text to read in scan.pdf"},
      {kDocuments + "invalid-utf8.txt", "There's no text to read in invalid-utf8.txt"},
      {kDocuments + "bomb.docx", "There's no text to read in bomb.docx"},
  };
  for (const auto& c : failures) {
    try {
      Dropped::readFile(c.path, documents);
      // Reached only when no failure was thrown, which would otherwise go unnoticed.
      ADD_FAILURE() << c.path << " was read";
    } catch (const Dropped::Failure& failure) {
      EXPECT_EQ(failure.description(), c.description);
    }
  }
}

TEST(ChildDocumentText, TheReaderIsConfinedBeforeItReads) {
  // The reader's own view of itself, read as the document it was given.
  ChildDocumentText documents(reader());
  // /proc/self names whichever process opens it, so the text describes the reader and not the
  // test.
  const auto status = documents.text("/proc/self/status", Kind::text);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("NoNewPrivs:\t1\n"), std::string::npos);
  // Mode 2 means that a seccomp filter is in force. The no-new-privileges flag checked before it
  // is what lets an unprivileged process install one.
  EXPECT_NE(status->find("Seccomp:\t2\n"), std::string::npos) << "no system-call filter";
}

TEST(ChildDocumentText, AConfinedReaderReachesOnlyItsDocument) {
  test::TempDir dir;
  const fs::path document = dir.path() / "note.txt";
  writeFile(document, "The note.\n");
  writeFile(dir.path() / "secret.txt", "a saved token");
  // Files outside what the reader was given are closed to it only where the kernel has Landlock.
  const bool landlock = kernelHasLandlock();
  if (!landlock) std::cerr << "this kernel has no Landlock: the reader may read other files\n";
  // Each attempt is paired with whether it should succeed. Reading other files depends on
  // Landlock, but the changes and sockets listed must be refused on any kernel, and the DOC
  // converter must still run.
  const std::vector<std::pair<std::string, bool>> attempts = {
      {"read the document", true},     {"read a file beside it", !landlock},
      {"read /etc/passwd", !landlock}, {"write the document", false},
      {"make a file", false},          {"make a file opened for reading", false},
      {"empty the document", false},   {"remove the document", false},
      {"rename the document", false},  {"open an internet socket", false},
      {"open a local socket", false},  {"run the DOC converter", true},
  };
  std::string expected;
  for (const auto& [what, allowed] : attempts) expected += what + (allowed ? ": ok\n" : ": refused\n");

  ChildDocumentText probe(probeReader());
  // The probe writes one line for each attempt, in this order, and then the document's text, which
  // shows that reading still works once confined.
  EXPECT_EQ(probe.text(document.string(), Kind::text), expected + "The note.\n");
  EXPECT_EQ(bytesOf(document.string()), "The note.\n");
  std::vector<std::string> left;
  // The folder must hold exactly the two files made above: nothing added, removed or renamed.
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"note.txt", "secret.txt"}));
}

TEST(ChildDocumentText, AppliesTheResourceLimits) {
  test::TempDir dir;
  // The script ignores its document and prints the limits of its own process, which it inherited
  // when it was started.
  ChildDocumentText documents(script(dir, "limits", "cat /proc/self/limits\n").string());
  const auto limits = documents.text("/dev/null", Kind::text);
  ASSERT_TRUE(limits);
  // Gives the soft and hard values that follow the name, so a row with 20 and 22 becomes "20 22".
  // A row that is not there gives "missing" and fails the comparison.
  auto line = [&](const std::string& name) {
    std::istringstream in(*limits);
    std::string l;
    while (std::getline(in, l))
      if (l.rfind(name, 0) == 0) {
        std::istringstream fields(l.substr(name.size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
      }
    return std::string("missing");
  };
  EXPECT_EQ(line("Max cpu time"), "20 22");
  EXPECT_EQ(line("Max file size"), "1048576 1048576");
  EXPECT_EQ(line("Max core file size"), "0 0");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 536870912 bytes is 512 MiB. Sanitizers reserve far more address space than that, so sanitized
  // builds leave this check out.
  EXPECT_EQ(line("Max address space"), "536870912 536870912");
#endif
}

TEST(ChildDocumentText, MisbehavingReadersFailAndLeaveNothingBehind) {
  test::TempDir dir;
  // Half a second keeps the hanging readers short, and 1000 bytes is far below the 100000 that the
  // greedy one writes.
  ChildDocumentText::Limits limits;
  limits.seconds = 0.5;
  limits.outputBytes = 1000;
  // Each records its own id and those of the processes it starts, beside the path it is given.
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"hangs", "echo $$ > \"$2.pids\"\nsleep 600 &\necho $! >> \"$2.pids\"\nwait\n"},
      {"closes its output and hangs",
       "echo $$ > \"$2.pids\"\nexec >&-\nsleep 600 &\necho $! >> \"$2.pids\"\nwait\n"},
      {"writes too much", "echo $$ > \"$2.pids\"\nhead -c 100000 /dev/zero\nsleep 600\n"},
      {"fails", "echo $$ > \"$2.pids\"\necho some text\nexit 3\n"},
      {"crashes", "echo $$ > \"$2.pids\"\necho some text\nkill -SEGV $$\n"},
      {"leaves a process behind",
       "echo $$ > \"$2.pids\"\nsleep 600 >/dev/null &\necho $! >> \"$2.pids\"\n"
       "echo done\n"},
  };
  // In the scripts $2 is the document's path, $$ the script's own id and $! that of the process it
  // started. The reader's id is thus the first in the file.
  for (const auto& [name, body] : readers) {
    ChildDocumentText documents(script(dir, "reader", body).string(), limits);
    const fs::path document = dir.path() / "doc.pdf";
    writeFile(document, "x");
    const auto text = documents.text(document.string(), Kind::pdf);
    // This reader ends well, so its text counts. Its child writes to /dev/null and so does not
    // hold the output open, yet it must be gone too.
    if (name == "leaves a process behind") {
      EXPECT_EQ(text, "done\n");
    } else {
      EXPECT_FALSE(text) << name;
    }
    const auto pids = pidsIn(document.string() + ".pids");
    ASSERT_FALSE(pids.empty()) << name;
    // The reader itself has been reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pids.front(), 0), -1) << name;
    EXPECT_EQ(errno, ESRCH) << name;
    // The others were started by the script and are not the test's own children, so it is enough
    // that they stop running within the wait.
    for (size_t i = 1; i < pids.size(); ++i) EXPECT_TRUE(endsSoon(pids[i])) << name;
    // Removed so that a reader that fails to start in the next round cannot pass on the ids left
    // by this one.
    fs::remove(document.string() + ".pids");
  }
  // A reader program that does not exist must end in a plain failure, with no text.
  ChildDocumentText missing((dir.path() / "no-such-reader").string(), limits);
  EXPECT_FALSE(missing.text("/dev/null", Kind::text));
}

}  // namespace
}  // namespace qv
