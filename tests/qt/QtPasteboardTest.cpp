// The clipboard on a real X server: another client's formats are read, our text is served with the
// password-manager hint, and the other client's formats come back byte for byte (one of them large
// enough to travel in pieces). The X11 part runs in a copy of this program on a display of its own,
// since the suite's own QApplication is offscreen.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PrivateDisplay.h"
#include "TempDir.h"
#include "platform/qt/QtPasteboard.h"

namespace qv {
namespace {

using test::runServing;
using test::spinUntil;

constexpr char onDisplayVariable[] = "QV_PASTEBOARD_ON_DISPLAY";
constexpr char ownerVariable[] = "QV_PASTEBOARD_OWNER";

QString selfPath() { return QCoreApplication::applicationFilePath(); }

TEST(QtPasteboardTest, OnItsOwnXDisplay) {
  test::runOnPrivateDisplay(onDisplayVariable, QStringLiteral("QtPasteboardX11Test.*"));
}

// The other client: a second copy of this program owning the selections with the formats in the
// folder named by the variable (one file per format, the format's name percent-encoded).
TEST(QtPasteboardOwner, Serve) {
  const char* folder = std::getenv(ownerVariable);
  if (!folder) GTEST_SKIP() << "the clipboard owner of QtPasteboardTest.OnItsOwnXDisplay";
  for (QClipboard::Mode mode : {QClipboard::Clipboard, QClipboard::Selection}) {
    auto* mime = new QMimeData;
    const QDir dir(QString::fromUtf8(folder) + (mode == QClipboard::Clipboard ? "/clipboard" : "/primary"));
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
      QFile file(dir.filePath(name));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      mime->setData(QString::fromUtf8(QByteArray::fromPercentEncoding(name.mid(3).toUtf8())), file.readAll());
    }
    QGuiApplication::clipboard()->setMimeData(mime, mode);
  }
  std::printf("serving\n");
  std::fflush(stdout);
  // Until the test ends this process.
  spinUntil([] { return false; }, 90);
}

using Formats = std::map<std::string, QByteArray>;

QByteArray pngBytes() {
  QImage image(8, 6, QImage::Format_ARGB32);
  image.fill(QColor(10, 200, 30, 128));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Over the largest single transfer (262,044 bytes here), so it must travel in pieces.
QByteArray largeBytes() {
  std::mt19937 random(15);
  QByteArray bytes(300 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class QtPasteboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(onDisplayVariable)) GTEST_SKIP() << "runs inside QtPasteboardTest.OnItsOwnXDisplay";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // What an earlier test left this process serving.
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    QGuiApplication::clipboard()->clear(QClipboard::Selection);
    // The news of an earlier test's owners going away arrives late; it must not land mid-test.
    spinUntil([] { return false; }, 0.3);
  }
  void TearDown() override {
    if (owner_) {
      owner_->kill();
      owner_->waitForFinished(3000);
    }
    for (auto& p : helpers_) {
      p->kill();
      p->waitForFinished(3000);
    }
  }

  // Another client takes the clipboard (and PRIMARY when `primary` has formats).
  void startOwner(const Formats& clipboard, const Formats& primary = {}) {
    for (const auto& [where, formats] :
         {std::pair{"clipboard", &clipboard}, std::pair{"primary", &primary}}) {
      QDir().mkpath(QString::fromStdString((dir_.path() / where).string()));
      int i = 0;
      for (const auto& [format, bytes] : *formats) {
        QFile file(QString::fromStdString((dir_.path() / where).string()) + "/" + QString::number(10 + i++) +
                   "-" + QString::fromLatin1(QByteArray(format.c_str()).toPercentEncoding()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
      }
    }
    // This process must have heard of the new owners before it writes: a write stamped earlier
    // than their ownership is refused by the server.
    QtPasteboard clipboardSeen(QClipboard::Clipboard), primarySeen(QClipboard::Selection);
    owner_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QString::fromLatin1(onDisplayVariable));
    env.insert(QString::fromLatin1(ownerVariable), QString::fromStdString(dir_.path().string()));
    owner_->setProcessEnvironment(env);
    owner_->start(selfPath(), {QStringLiteral("--gtest_filter=QtPasteboardOwner.*")});
    QByteArray said;
    ASSERT_TRUE(spinUntil(
        [&] {
          said += owner_->readAllStandardOutput();
          return said.contains("serving");
        },
        20));
    ASSERT_TRUE(spinUntil([&] {
      return clipboardSeen.changeCount() > 0 && (primary.empty() || primarySeen.changeCount() > 0);
    }));
  }

  // What another client reads: every target the owner of `selection` lists, with its bytes.
  static Formats readAll(const char* selection) {
    Formats out;
    auto targets = read(selection, "TARGETS");
    if (!targets) return out;
    for (const QByteArray& t : targets->split('\n')) {
      const std::string target = t.trimmed().toStdString();
      if (target.empty() || target == "TARGETS" || target == "MULTIPLE" || target == "TIMESTAMP" ||
          target == "SAVE_TARGETS")
        continue;
      if (auto bytes = read(selection, target)) out[target] = *bytes;
    }
    return out;
  }
  static std::optional<QByteArray> read(const char* selection, const std::string& target) {
    return runServing(QStringLiteral("xclip"),
                      {QStringLiteral("-selection"), QString::fromLatin1(selection), QStringLiteral("-o"),
                       QStringLiteral("-t"), QString::fromStdString(target)});
  }

  // Another client takes `selection` with one plain text.
  void takeWithXclip(const char* selection, const QByteArray& text) {
    auto p = std::make_unique<QProcess>();
    p->start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                       QString::fromLatin1(selection), QStringLiteral("-i")});
    ASSERT_TRUE(p->waitForStarted(5000));
    p->write(text);
    p->closeWriteChannel();
    helpers_.push_back(std::move(p));
  }

  // What the paste inserter keeps before writing its text.
  static std::vector<Pasteboard::Item> snapshot(const Pasteboard& pasteboard) {
    std::vector<Pasteboard::Item> items;
    for (size_t i = 0; i < pasteboard.itemCount(); ++i) {
      Pasteboard::Item item;
      for (const std::string& type : pasteboard.types(i))
        if (auto bytes = pasteboard.data(i, type)) item.emplace_back(type, *bytes);
      items.push_back(std::move(item));
    }
    return items;
  }

  static std::optional<std::string> find(const Pasteboard::Item& item, const std::string& type) {
    for (const auto& [t, bytes] : item)
      if (t == type) return bytes;
    return std::nullopt;
  }

  test::TempDir dir_;
  std::unique_ptr<QProcess> owner_;
  std::vector<std::unique_ptr<QProcess>> helpers_;
};

const Formats& userFormats() {
  static const Formats formats = {
      {"text/plain", QByteArray("the user's own words: héllo — 日本")},
      {"text/html", QByteArray("<p>the user's <b>own</b> words</p>")},
      {"image/png", pngBytes()},
      {"application/x-quorvane-test", largeBytes()},
  };
  return formats;
}

TEST_F(QtPasteboardX11Test, EveryFormatOfAnotherClientComesBackByteForByte) {
  QtPasteboard pasteboard;
  const int64_t before = pasteboard.changeCount();
  startOwner(userFormats());
  ASSERT_TRUE(spinUntil([&] { return pasteboard.changeCount() > before; })) << "another client's change";
  const Formats offered = readAll("clipboard");
  ASSERT_TRUE(offered.contains("application/x-quorvane-test"));
  ASSERT_EQ(offered.at("application/x-quorvane-test"), userFormats().at("application/x-quorvane-test"));

  // The snapshot reads every format, the large one included.
  const std::vector<Pasteboard::Item> saved = snapshot(pasteboard);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(find(saved[0], std::string(Pasteboard::plainText)), userFormats().at("text/plain").toStdString());
  for (const char* type : {"text/html", "image/png", "application/x-quorvane-test"})
    EXPECT_EQ(find(saved[0], type), userFormats().at(type).toStdString()) << type;
  for (const std::string& type : pasteboard.types(0)) EXPECT_NE(type, "TARGETS");

  // Our text, served to other clients under every plain-text name, marked for clipboard managers.
  pasteboard.clearContents();
  ASSERT_TRUE(pasteboard.setString("dictated — naïve 😀", Pasteboard::plainText));
  const int64_t written = pasteboard.changeCount();
  EXPECT_GT(written, before + 1);
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"})
    EXPECT_EQ(read("clipboard", target), QByteArray("dictated — naïve 😀")) << target;
  EXPECT_EQ(read("clipboard", "x-kde-passwordManagerHint"), QByteArray("secret"));
  EXPECT_EQ(pasteboard.data(0, Pasteboard::plainText), "dictated — naïve 😀");

  // The restore: the other client is gone, and every target it offered reads the same again.
  owner_->kill();
  owner_->waitForFinished(3000);
  pasteboard.clearContents();
  ASSERT_TRUE(pasteboard.writeItems(saved));
  const Formats restored = readAll("clipboard");
  for (const auto& [target, bytes] : offered) {
    ASSERT_TRUE(restored.contains(target)) << target;
    EXPECT_EQ(restored.at(target), bytes) << target;
  }
  EXPECT_FALSE(restored.contains("x-kde-passwordManagerHint"));

  // Another client's plain copy moves the count and replaces what we served.
  const int64_t restoredCount = pasteboard.changeCount();
  takeWithXclip("clipboard", "copied elsewhere");
  ASSERT_TRUE(spinUntil([&] { return pasteboard.changeCount() > restoredCount; }));
  EXPECT_EQ(pasteboard.data(0, Pasteboard::plainText), "copied elsewhere");
  EXPECT_EQ(pasteboard.data(0, "application/x-quorvane-test"), std::nullopt);
}

TEST_F(QtPasteboardX11Test, PrimaryHoldsTheTextDuringThePasteAndComesBackAfter) {
  auto pasteboard = QtPasteboard::clipboardWithPrimary();
  const Formats primary = {{"text/plain", QByteArray("selected in a terminal")},
                           {"text/html", QByteArray("<i>selected</i>")}};
  startOwner(userFormats(), primary);
  const Formats offered = readAll("primary");
  ASSERT_TRUE(offered.contains("text/html"));

  const auto saved = snapshot(*pasteboard);
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->setString("typed by voice", Pasteboard::plainText));
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"})
    EXPECT_EQ(read("primary", target), QByteArray("typed by voice")) << target;
  EXPECT_EQ(read("primary", "x-kde-passwordManagerHint"), QByteArray("secret"));

  owner_->kill();
  owner_->waitForFinished(3000);
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->writeItems(saved));
  const Formats restored = readAll("primary");
  for (const auto& [target, bytes] : offered) {
    ASSERT_TRUE(restored.contains(target)) << target;
    EXPECT_EQ(restored.at(target), bytes) << target;
  }
}

TEST_F(QtPasteboardX11Test, ASelectionMadeDuringThePasteIsLeftAlone) {
  auto pasteboard = QtPasteboard::clipboardWithPrimary();
  startOwner({{"text/plain", QByteArray("old clipboard")}}, {{"text/plain", QByteArray("old selection")}});
  const auto saved = snapshot(*pasteboard);
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->setString("typed by voice", Pasteboard::plainText));
  ASSERT_EQ(read("primary", "UTF8_STRING"), QByteArray("typed by voice"));

  // The user selects something new before the restore.
  takeWithXclip("primary", "new selection");
  ASSERT_TRUE(spinUntil([] { return read("primary", "UTF8_STRING") == QByteArray("new selection"); }));
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->writeItems(saved));
  EXPECT_EQ(read("clipboard", "UTF8_STRING"), QByteArray("old clipboard"));
  EXPECT_EQ(read("primary", "UTF8_STRING"), QByteArray("new selection"));
}

TEST_F(QtPasteboardX11Test, AnEmptyClipboardIsLeftEmptyAfterThePaste) {
  auto pasteboard = QtPasteboard::clipboardWithPrimary();
  const auto saved = snapshot(*pasteboard);
  ASSERT_TRUE(saved.empty());
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->setString("typed by voice", Pasteboard::plainText));
  ASSERT_EQ(read("clipboard", "UTF8_STRING"), QByteArray("typed by voice"));
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->writeItems(saved));
  // No owner at all: nothing answers, not even with an empty list of targets.
  EXPECT_EQ(read("clipboard", "TARGETS"), std::nullopt);
  EXPECT_EQ(read("primary", "TARGETS"), std::nullopt);
}

TEST_F(QtPasteboardX11Test, TextLeftInPrimaryKeepsTheUsersSelectionForTheNextRestore) {
  // A paste whose restore was skipped leaves our text in PRIMARY: the next paste must still bring
  // back the user's selection, not our earlier text.
  auto pasteboard = QtPasteboard::clipboardWithPrimary();
  startOwner({{"text/plain", QByteArray("old clipboard")}}, {{"text/plain", QByteArray("old selection")}});
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->setString("first", Pasteboard::plainText));
  const auto saved = snapshot(*pasteboard);
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->setString("second", Pasteboard::plainText));
  pasteboard->clearContents();
  ASSERT_TRUE(pasteboard->writeItems(saved));
  EXPECT_EQ(read("clipboard", "UTF8_STRING"), QByteArray("first"));
  EXPECT_EQ(read("primary", "UTF8_STRING"), QByteArray("old selection"));
}

}  // namespace
}  // namespace qv
