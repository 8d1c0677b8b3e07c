// TFrm_DBOper on real files: the list with plain, enciphered and unrecognised files, the pop-up
// menu's rules, single and batch actions with their exact messages, a file another process holds
// open, cancelling a batch, dropping files. The bytes are checked against OpenSSL's DES.

#include "WindowTestSupport.h"

#include "console/FileHeader.h"
#include "console/windows/U_DBOper.h"
#include "localization/MessageKeys.h"
#include "service/tests/ChildProcess.h"
#include "service/tests/TempFolder.h"
#include "testing/OpenSslReference.h"

#include <QAction>
#include <QDropEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>

namespace qbx::console::test {
namespace {

namespace key = localization::key;

// Only the first 8 bytes of this string reach DES in the reference below; the window receives the
// whole string.
constexpr std::string_view FileKey = "8bytekey and the rest";
// Length of the enciphered head of each file; a file shorter than this fails to encipher, as the
// short-file test shows.
constexpr std::size_t Header = 8192;

// Deterministic content that differs by seed: byte i is (i * 31 + seed) mod 256, so seed 1 starts
// 1, 32, 63.
std::string Pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xFF);
    return bytes;
}

// Overwrites the start of body with the signature and keeps its length; content without a
// signature is listed in the third state, as notes.txt and other.dat show.
std::string Signed(std::string_view signature, std::string body) {
    body.replace(0, signature.size(), signature);
    return body;
}

// The explicit length keeps the embedded zero bytes, which the C-string constructor would cut off
// at the first one.
const std::string SigPageA("\x01\x0F\x00\x00\x08\x01\x00\x00", 8);
const std::string SigTape("TAPE\x00\x00\x03\x00", 8);

// The first 8192 bytes through OpenSSL's DES-ECB under the key's first 8 bytes.
std::string Des(const std::string& bytes, bool encrypt) {
    // The reference runs on a copy whose first 8192 bytes are replaced and whose tail is kept; the
    // span assumes bytes holds at least 8192 bytes, which every caller here passes. ECB uses no
    // IV, so the same input gives the same output.
    std::array<std::uint8_t, 8> key{};
    std::copy_n(FileKey.begin(), 8, key.begin());
    const std::span<const std::uint8_t> head(reinterpret_cast<const std::uint8_t*>(bytes.data()), Header);
    const std::vector<std::uint8_t> out = qbx::testing::OpenSslDesEcb(key, head, encrypt);
    std::string result = bytes;
    std::copy(out.begin(), out.end(), result.begin());
    return result;
}

class DBOperTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder that holds both the language setup and the test
    // files, and a shown window built with FileKey and no parent.
    void SetUp() override {
        UseLanguage(folder_.Path(), "ENGLISH");
        window_ = std::make_unique<TFrm_DBOper>(FileKey, nullptr);
        window_->show();
        list_ = window_->findChild<QTreeWidget*>("LVfn");
        ASSERT_NE(list_, nullptr);
    }

    // Destroys the window inside the test, while messages_ and the folder still exist.
    void TearDown() override { window_.reset(); }

    QString Write(const std::string& name, const std::string& content) {
        const std::filesystem::path file = folder_.Path() / name;
        // Truncates any earlier content, so rewriting a listed file replaces it on disk without
        // touching the list.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return QString::fromStdString(file.string());
    }

    static std::string Read(const QString& file) {
        std::ifstream in(file.toStdString(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void Add(const QStringList& paths) {
        window_->AddFiles(paths);
        ASSERT_TRUE(WaitIdle(*window_));
    }

    void Select(int row) { list_->setCurrentItem(list_->topLevelItem(row)); }

    // Single actions and batches both go through here: after the handler returns it waits for the
    // window to go idle and then for any batch to end.
    void Run(void (TFrm_DBOper::*handler)()) {
        (window_.get()->*handler)();
        ASSERT_TRUE(WaitIdle(*window_));
        ASSERT_TRUE(ProcessEventsUntil([&] { return !window_->BatchRunning(); }));
    }

    // Column 2 holds the state text; Blue requires both the name column and the state column to be
    // pure blue.
    std::string State(int row) const { return list_->topLevelItem(row)->text(2).toStdString(); }
    bool Blue(int row) const {
        return list_->topLevelItem(row)->foreground(2).color() == QColor(0, 0, 255) &&
               list_->topLevelItem(row)->foreground(0).color() == QColor(0, 0, 255);
    }

    static QString Counted(std::string_view listKey, int count) {
        return LangText(listKey) + QString::fromUtf8("[\u3000") + QString::number(count) + " ]" +
               LangText(key::OperFiles);
    }

    service::test::TempFolder folder_;
    MessageCapture messages_;
    std::unique_ptr<TFrm_DBOper> window_;
    QTreeWidget* list_ = nullptr;
};

TEST_F(DBOperTest, TheListShowsEachFileOnceWithItsStateAndEncipheredRowsInBlue) {
    const std::string plain = Signed(SigPageA, Pattern(16384, 1));
    const QString a = Write("data.mdf", plain);
    const QString b = Write("log.ldf", Des(Signed(SigPageA, Pattern(16384, 2)), true));
    const QString c = Write("notes.txt", Pattern(9000, 3));
    const QString d = Write("backup.bak", Signed(SigTape, Pattern(8192, 4)));
    // a is given twice, and a folder and a path that does not exist are included; b is added again
    // in a second call. Only four rows result, in first-seen order.
    Add({a, b, c, a, d, QString::fromStdString(folder_.Path().string()), a + ".missing"});
    Add({b});
    ASSERT_EQ(list_->topLevelItemCount(), 4) << "duplicates, folders and missing files are not listed";
    EXPECT_EQ(list_->topLevelItem(0)->text(0), "data.mdf");
    // Column 1 holds the folder with a trailing slash, while RowPath gives back the full path as
    // given.
    EXPECT_EQ(list_->topLevelItem(0)->text(1).toStdString(), folder_.Path().string() + "/");
    EXPECT_EQ(RowPath(*list_->topLevelItem(0)), a);
    EXPECT_EQ(State(0), Text(key::idde));
    EXPECT_EQ(State(1), Text(key::iden));
    EXPECT_EQ(State(2), Text(key::idoh));
    // A file with the SigTape signature gets the same state as one with SigPageA.
    EXPECT_EQ(State(3), Text(key::idde)) << "a backup file";
    // Only the enciphered row is coloured.
    EXPECT_EQ(std::vector<bool>({Blue(0), Blue(1), Blue(2), Blue(3)}), std::vector<bool>({false, true, false, false}));
    EXPECT_FALSE(list_->topLevelItem(0)->icon(0).isNull());
    EXPECT_EQ(Read(a), plain) << "listing changes no file";
    EXPECT_TRUE(messages_.Take().empty());

    EXPECT_EQ(list_->columnWidth(0), 120);
    EXPECT_EQ(list_->columnWidth(1), 250);
    EXPECT_EQ(list_->selectionMode(), QAbstractItemView::SingleSelection);
}

TEST_F(DBOperTest, ThePopUpMenuOffersWhatTheSelectedRowAllows) {
    auto enabled = [&](const char* name) { return window_->findChild<QAction*>(name)->isEnabled(); };
    // On an empty list only A1 is offered.
    window_->PopupMenu1Popup();
    EXPECT_TRUE(enabled("A1"));
    for (const char* name : {"N3", "D1", "E1", "C1"}) EXPECT_FALSE(enabled(name)) << "empty list: " << name;

    Add({Write("plain.mdf", Signed(SigPageA, Pattern(8192, 1))),
         Write("enc.mdf", Des(Signed(SigPageA, Pattern(8192, 2)), true)), Write("other.txt", Pattern(8192, 3))});
    window_->PopupMenu1Popup();
    // Once rows exist but none is selected, C1 is enabled while N3 is not.
    EXPECT_FALSE(enabled("N3")) << "nothing selected";
    EXPECT_TRUE(enabled("C1"));
    const struct {
        int row;
        bool decipher, encipher;
    } rows[] = {{0, false, true}, {1, true, false}, {2, false, false}};
    for (const auto& row : rows) {
        Select(row.row);
        window_->PopupMenu1Popup();
        EXPECT_TRUE(enabled("A1"));
        EXPECT_TRUE(enabled("N3"));
        EXPECT_TRUE(enabled("C1"));
        EXPECT_EQ(enabled("D1"), row.decipher) << row.row;
        EXPECT_EQ(enabled("E1"), row.encipher) << row.row;
    }
}

TEST_F(DBOperTest, ASelectedRowEncipheredAndDecipheredBackByteForByte) {
    const std::string plain = Signed(SigPageA, Pattern(20000, 5));
    const QString file = Write("data.mdf", plain);
    Add({file});
    Select(0);
    // E1 acts on the selected row; a success gives one Information message, the row's new state
    // and blue colour.
    Run(&TFrm_DBOper::E1Click);
    ASSERT_EQ(messages_.shown.size(), 1u);
    EXPECT_EQ(messages_.shown[0].kind, MessageKind::Information);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::EnFileSuc)});
    EXPECT_EQ(State(0), Text(key::iden));
    EXPECT_TRUE(Blue(0));
    const std::string enciphered = Read(file);
    EXPECT_EQ(enciphered, Des(plain, true)) << "the first 8192 bytes as OpenSSL enciphers them, the rest untouched";

    // The file on disk is already enciphered now, so a second E1 leaves it as it is and shows
    // nothing.
    Run(&TFrm_DBOper::E1Click);
    EXPECT_TRUE(messages_.Take().empty()) << "a file not plain is left alone without a message";
    EXPECT_EQ(Read(file), enciphered);

    Run(&TFrm_DBOper::D1Click);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::DeFileSuc)});
    EXPECT_EQ(State(0), Text(key::idde));
    EXPECT_FALSE(Blue(0));
    EXPECT_EQ(Read(file), plain);
    Run(&TFrm_DBOper::E1Click);
    // Enciphering the deciphered file again gives the same bytes as the first time.
    EXPECT_EQ(Read(file), enciphered) << "the cipher has no random part";
}

TEST_F(DBOperTest, TheStateOnDiskDecidesNotTheList) {
    const std::string plain = Signed(SigPageA, Pattern(8192, 6));
    const QString file = Write("data.mdf", plain);
    Add({file});
    // The file is enciphered on disk while its row still shows the first state.
    Write("data.mdf", Des(plain, true));  // enciphered behind the list's back
    Select(0);
    // E1 reads the state from the file, so it neither enciphers it again nor reports anything, and
    // the row is not refreshed.
    Run(&TFrm_DBOper::E1Click);
    EXPECT_TRUE(messages_.Take().empty());
    EXPECT_EQ(Read(file), Des(plain, true)) << "not enciphered twice";
    EXPECT_EQ(State(0), Text(key::idde)) << "the row keeps its text";
}

TEST_F(DBOperTest, AFileTooShortForTheHeaderFailsAloneAndIsNotCountedInABatch) {
    // 4096 bytes is less than the 8192-byte head, so the single action fails with a Warning and
    // the batch counts 0, with the file left unchanged.
    const std::string shortFile = Signed(SigPageA, Pattern(4096, 7));
    const QString file = Write("short.mdf", shortFile);
    Add({file});
    Select(0);
    Run(&TFrm_DBOper::E1Click);
    ASSERT_EQ(messages_.shown.size(), 1u);
    EXPECT_EQ(messages_.shown[0].kind, MessageKind::Warning);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{LangText(key::EnFileFal)});
    Run(&TFrm_DBOper::BtEnClick);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{Counted(key::EnList, 0)});
    EXPECT_EQ(Read(file), shortFile);
}

TEST_F(DBOperTest, BatchesTakeOnlyTheFilesInTheirStateAndCountThem) {
    const std::string plainA = Signed(SigPageA, Pattern(16384, 1));
    const std::string plainB = Signed(SigTape, Pattern(8192, 2));
    const std::string enc = Des(Signed(SigPageA, Pattern(8192, 3)), true);
    const std::string other = Pattern(8192, 4);
    // Two signed plain files, one already enciphered, one unsigned.
    const QStringList files{Write("a.mdf", plainA), Write("enc.mdf", enc), Write("other.dat", other),
                            Write("b.bak", plainB)};
    Add(files);

    // The enciphering batch takes rows 0 and 3 only, so it counts 2; the enciphered and unsigned
    // files stay byte for byte.
    Run(&TFrm_DBOper::BtEnClick);
    ASSERT_EQ(messages_.shown.size(), 1u);
    EXPECT_EQ(messages_.shown[0].kind, MessageKind::Information);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{Counted(key::EnList, 2)});
    EXPECT_EQ(std::vector<std::string>({State(0), State(1), State(2), State(3)}),
              std::vector<std::string>({Text(key::iden), Text(key::iden), Text(key::idoh), Text(key::iden)}));
    EXPECT_EQ(Read(files[0]), Des(plainA, true));
    EXPECT_EQ(Read(files[1]), enc);
    EXPECT_EQ(Read(files[2]), other);
    EXPECT_EQ(Read(files[3]), Des(plainB, true));

    // Now rows 0, 1 and 3 are enciphered, so the deciphering batch counts 3, including the file
    // that was enciphered before it was listed.
    Run(&TFrm_DBOper::BtDeClick);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{Counted(key::DeList, 3)});
    EXPECT_EQ(Read(files[0]), plainA);
    EXPECT_EQ(Read(files[1]), Des(enc, false));
    EXPECT_EQ(Read(files[3]), plainB);
    EXPECT_EQ(State(1), Text(key::idde));
    // After a batch the progress bar is hidden again and the batch buttons are back.
    EXPECT_FALSE(window_->findChild<QProgressBar*>("PbBatch")->isVisible());
    EXPECT_TRUE(window_->findChild<QPushButton*>("BtEn")->isVisible());
}

TEST_F(DBOperTest, ABatchOnAnEmptyListReportsZero) {
    Run(&TFrm_DBOper::BtDeClick);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{Counted(key::DeList, 0)});
}

TEST_F(DBOperTest, AFileAnotherProcessHoldsOpenIsRefusedAndLeftAlone) {
    // Reading which process holds a file is only done as root here; otherwise the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "telling which files other processes hold open needs root";
    const std::string plain = Signed(SigPageA, Pattern(8192, 8));
    const QString file = Write("held.mdf", plain);
    const QString free = Write("free.mdf", Signed(SigPageA, Pattern(8192, 9)));
    Add({file, free});
    // A process that holds the file open as its standard input, as SQL Server holds its files.
    service::test::ChildProcess holder({{"sleep", "60"}, {}, file.toStdString(), "/dev/null"});

    Select(0);
    Run(&TFrm_DBOper::E1Click);
    std::vector<QString> shown = messages_.Take();
    // The refusal names the file and the holder's process id, then the usual failure message
    // follows; the file and its row stay unchanged.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].contains(file)) << shown[0].toStdString();
    EXPECT_TRUE(shown[0].contains(QString::number(holder.Pid()))) << shown[0].toStdString();
    EXPECT_EQ(shown[1], LangText(key::EnFileFal));
    EXPECT_EQ(Read(file), plain);
    EXPECT_EQ(State(0), Text(key::idde));

    // In a batch the held file is refused with the same kind of message, the free file is
    // enciphered, and the count is 1.
    Run(&TFrm_DBOper::BtEnClick);
    shown = messages_.Take();
    ASSERT_EQ(shown.size(), 2u) << "the refusal, then the count";
    EXPECT_TRUE(shown[0].contains(file));
    EXPECT_EQ(shown[1], Counted(key::EnList, 1));
    EXPECT_EQ(Read(file), plain);
    EXPECT_EQ(State(1), Text(key::iden));
}

TEST_F(DBOperTest, ACancelledBatchStopsBetweenFilesAndReportsWhatWasDone) {
    QStringList files;
    // 400 files keep the batch running long enough for it to be checked and cancelled before it
    // finishes.
    for (int i = 0; i < 400; ++i)
        files.append(
            Write(std::string("f").append(std::to_string(i)).append(".mdf"), Signed(SigPageA, Pattern(8192, i))));
    Add(files);
    ASSERT_EQ(list_->topLevelItemCount(), 400);

    window_->BtEnClick();
    EXPECT_TRUE(window_->BatchRunning());
    EXPECT_TRUE(window_->findChild<QPushButton*>("BtCancel")->isEnabled()) << "cancel stays usable";
    EXPECT_TRUE(window_->findChild<QProgressBar*>("PbBatch")->isVisible());
    // While a batch runs the list is disabled and the progress bar shown, but cancel stays
    // enabled.
    EXPECT_FALSE(list_->isEnabled());
    // A close request is refused while the batch runs.
    window_->close();
    EXPECT_TRUE(window_->isVisible()) << "the window does not close while a batch runs";
    window_->BtCancelClick();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !window_->BatchRunning(); }));

    // For every row, the enciphered state in the list must match a changed signature on disk, and
    // the reported count must equal the rows actually done, fewer than all 400.
    int enciphered = 0;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const bool done = State(i) == Text(key::iden);
        enciphered += done;
        EXPECT_EQ(Read(files[i]).substr(0, 8) != SigPageA, done) << i;
    }
    EXPECT_LT(enciphered, 400);
    EXPECT_EQ(messages_.Take(), std::vector<QString>{Counted(key::EnList, enciphered)});
    EXPECT_TRUE(list_->isEnabled());
}

TEST_F(DBOperTest, RemovingAndClearingRowsChangeNoFile) {
    const std::string plain = Signed(SigPageA, Pattern(8192, 1));
    const QStringList files{Write("a.mdf", plain), Write("b.mdf", plain), Write("c.mdf", plain)};
    Add(files);
    Select(1);
    // N3 removes the selected middle row; C1 then clears the rest; neither touches any file.
    window_->N3Click();
    ASSERT_EQ(list_->topLevelItemCount(), 2);
    EXPECT_EQ(list_->topLevelItem(1)->text(0), "c.mdf");
    window_->C1Click();
    EXPECT_EQ(list_->topLevelItemCount(), 0);
    for (const QString& file : files) EXPECT_EQ(Read(file), plain);
}

TEST_F(DBOperTest, DroppedFilesAreListedOnceAndFoldersIgnored) {
    const QString a = Write("a.mdf", Signed(SigPageA, Pattern(8192, 1)));
    const QString b = Write("b.mdf", Signed(SigPageA, Pattern(8192, 2)));
    Add({a});
    QMimeData data;
    // b is new, a is already listed, and the folder is not a file.
    data.setUrls({QUrl::fromLocalFile(b), QUrl::fromLocalFile(a), QUrl::fromLocalFile(folder_.Path().c_str())});
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &enter);
    // The window accepts the drag on entering.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &drop);
    ASSERT_TRUE(WaitIdle(*window_));
    // The drop adds only b, appended after a.
    ASSERT_EQ(list_->topLevelItemCount(), 2);
    EXPECT_EQ(list_->topLevelItem(1)->text(0), "b.mdf");
    EXPECT_TRUE(window_->acceptDrops());
}

}  // namespace
}  // namespace qbx::console::test
