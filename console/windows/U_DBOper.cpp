/*
 * Keeps a three-column list of files (name, folder, state) and enciphers or deciphers them with
 * the key text given at construction. Files arrive through the open dialog, the context menu or
 * drag and drop, and their states are read off the window thread before the rows are added. A
 * single selected row is transformed through RunOffWindowThread. The whole list runs as a Batch on
 * QtConcurrent, with a progress bar and a cancel button shown in place of the add and batch
 * buttons. The state column's translated text serves as the row's state: it decides the row colour
 * and which menu items are enabled.
 */
#include "console/windows/U_DBOper.h"

#include "console/FileBatch.h"
#include "console/FileMessages.h"
#include "console/windows/Controls.h"
#include "console/windows/OffWindowThread.h"
#include "localization/MessageKeys.h"
#include "localization/Multilanguage.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include <vector>

namespace qbx::console {
namespace key = localization::key;

namespace {

// Column indices of the list. RowPath joins the folder and name columns, which is why AddFileRow
// ends the folder text with a slash.
constexpr int NameColumn = 0;
constexpr int FolderColumn = 1;
constexpr int StateColumn = 2;
// Foreground colour given to every column of a row whose state text is the enciphered state.
const QColor EncipheredColour(0, 0, 255);

std::filesystem::path PathOf(const QString& path) { return std::filesystem::path(path.toStdString()); }

// Appends the action, so the menu's order is the order of these calls in the constructor.
QAction* MakeItem(QMenu& menu, const char* name, const char* text) {
    auto* item = menu.addAction(QString::fromUtf8(text));
    item->setObjectName(name);
    return item;
}

// The small icon of the file's kind, chosen by its name alone; the file is not read for it.
QIcon FileIcon(const QString& fileName) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    // Falls back from the type's own theme icon to its generic theme icon, then to the platform's
    // plain-file icon when the theme has neither.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    return icon.isNull() ? QFileIconProvider().icon(QAbstractFileIconProvider::File) : icon;
}

}  // namespace

// For example, folder "/data/" and name "a.bak" give "/data/a.bak", the same text AddFiles
// compared when it listed the file.
QString RowPath(const QTreeWidgetItem& row) { return row.text(FolderColumn) + row.text(NameColumn); }

// A batch over every row, on a thread of its own while the window stays responsive.
struct TFrm_DBOper::Batch {
    // The progress bar and cancel button are handed to ControlsDisabled; BatchDone calls its
    // Restore when the batch ends.
    Batch(TFrm_DBOper& window, Direction batchDirection)
        : direction(batchDirection), controls(window, {window.PbBatch, window.BtCancel}) {}

    Direction direction;
    ControlsDisabled controls;
    // The rows in list order when the batch started; the worker's outcomes[i] belongs to rows[i].
    std::vector<QTreeWidgetItem*> rows;
    // Set on the window thread (by the cancel button or the destructor) and read by the worker
    // before each file.
    std::atomic<bool> cancelled{false};
    // Carries the worker's outcome vector back; its finished signal is connected to BatchDone.
    QFutureWatcher<std::vector<FileOutcome>> watcher;
};

TFrm_DBOper::TFrm_DBOper(std::string_view fileKey, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint),
      key_(fileKey) {
    setObjectName("Frm_DBOper");
    setWindowTitle(QString::fromUtf8("数据操作"));
    setFixedSize(504, 331);

    // A flat, single-selection, read-only list; rows are only added through AddFileRow.
    LVfn = MakeControl<QTreeWidget>(this, "LVfn", QRect(8, 8, 488, 278));
    LVfn->setColumnCount(3);
    LVfn->setHeaderLabels({QString::fromUtf8("文件名"), QString::fromUtf8("所在路径"), QString::fromUtf8("状态")});
    LVfn->header()->resizeSection(NameColumn, 120);
    LVfn->header()->resizeSection(FolderColumn, 250);
    LVfn->header()->setStretchLastSection(true);
    LVfn->header()->setSectionsMovable(false);
    LVfn->headerItem()->setTextAlignment(StateColumn, Qt::AlignCenter);
    LVfn->setRootIsDecorated(false);
    LVfn->setSelectionMode(QAbstractItemView::SingleSelection);
    LVfn->setSelectionBehavior(QAbstractItemView::SelectRows);
    LVfn->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LVfn->setAllColumnsShowFocus(true);
    LVfn->setIconSize(QSize(16, 16));
    LVfn->setContextMenuPolicy(Qt::CustomContextMenu);

    BtAdd = MakeButton(this, "BtAdd", QRect(8, 296, 110, 26), "添加文件(&A)");
    BtEn = MakeButton(this, "BtEn", QRect(126, 296, 90, 26), "加密(&E)");
    BtDe = MakeButton(this, "BtDe", QRect(224, 296, 90, 26), "解密(&D)");
    BtClose = MakeButton(this, "BtClose", QRect(406, 296, 90, 26), "关闭(&C)");
    // Shown while a batch runs, over the add and batch buttons.
    PbBatch = MakeControl<QProgressBar>(this, "PbBatch", QRect(8, 296, 290, 26));
    PbBatch->hide();
    BtCancel = MakeButton(this, "BtCancel", QRect(306, 296, 90, 26), "取消");
    BtCancel->hide();

    // Context menu of the list; PopupMenu1Popup sets which items are enabled each time it opens.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    A1 = MakeItem(*PopupMenu1, "A1", "添加文件(&A)");
    PopupMenu1->addSeparator();
    D1 = MakeItem(*PopupMenu1, "D1", "解密选中(&D)");
    E1 = MakeItem(*PopupMenu1, "E1", "加密选中(&E)");
    PopupMenu1->addSeparator();
    N3 = MakeItem(*PopupMenu1, "N3", "移除选中(&M)");
    C1 = MakeItem(*PopupMenu1, "C1", "清空(&C)");

    connect(BtAdd, &QPushButton::clicked, this, &TFrm_DBOper::BtAddClick);
    connect(BtEn, &QPushButton::clicked, this, &TFrm_DBOper::BtEnClick);
    connect(BtDe, &QPushButton::clicked, this, &TFrm_DBOper::BtDeClick);
    connect(BtClose, &QPushButton::clicked, this, &TFrm_DBOper::BtCloseClick);
    connect(BtCancel, &QPushButton::clicked, this, &TFrm_DBOper::BtCancelClick);
    connect(A1, &QAction::triggered, this, &TFrm_DBOper::BtAddClick);
    connect(D1, &QAction::triggered, this, &TFrm_DBOper::D1Click);
    connect(E1, &QAction::triggered, this, &TFrm_DBOper::E1Click);
    connect(N3, &QAction::triggered, this, &TFrm_DBOper::N3Click);
    connect(C1, &QAction::triggered, this, &TFrm_DBOper::C1Click);
    // The items are enabled for the current selection before the menu shows. The position arrives
    // in viewport coordinates, so it is mapped from the viewport to the screen.
    connect(LVfn, &QWidget::customContextMenuRequested, this, [this](QPoint at) {
        PopupMenu1Popup();
        PopupMenu1->popup(LVfn->viewport()->mapToGlobal(at));
    });

    // The translation component is attached to this window and switched on before FormCreate runs.
    auto* multilanguage = new localization::TMultilanguage(*this);
    multilanguage->setObjectName("Multilanguage1");
    multilanguage->SetActive(true);

    FormCreate();
}

// A running batch's worker uses this window's members and queues calls to it. The destructor
// therefore asks it to stop and blocks until it returns, before the members are destroyed.
TFrm_DBOper::~TFrm_DBOper() {
    if (batch_) {
        batch_->cancelled = true;
        batch_->watcher.waitForFinished();
    }
}

void TFrm_DBOper::FormCreate() {
    setAcceptDrops(true);
    KeepOpenWhileRequestRuns(*this);
}

// A linear scan comparing full path text exactly, so the same file written with a different case
// or separator counts as a different path.
bool TFrm_DBOper::FindListedFile(const QString& path) const {
    for (int i = 0; i < LVfn->topLevelItemCount(); ++i)
        if (RowPath(*LVfn->topLevelItem(i)) == path) return true;
    return false;
}

// Paths are filtered on the window thread first. A path already listed, repeated within paths,
// missing, or naming a folder is dropped; a path whose check fails counts as missing.
void TFrm_DBOper::AddFiles(const QStringList& paths) {
    QStringList added;
    for (const QString& path : paths) {
        std::error_code error;
        const std::filesystem::path file = PathOf(path);
        if (FindListedFile(path) || added.contains(path) || !std::filesystem::exists(file, error) ||
            std::filesystem::is_directory(file, error))
            continue;
        added.append(path);
    }
    // Nothing is left to add, so no worker starts.
    if (added.isEmpty()) return;
    RunOffWindowThread(
        *this,
        [this, added] {
            std::vector<std::filesystem::path> files;
            for (const QString& path : added) files.push_back(PathOf(path));
            // GetFileStates is expected to return one state per path in the same order; the
            // callback indexes states with the index into added.
            return GetFileStates(files, key_, messages_);
        },
        [this, added](const std::vector<FileState>& states) {
            // Each path is checked against the list again before its row is added, so a path
            // listed in the meantime is not listed twice.
            for (qsizetype i = 0; i < added.size(); ++i)
                if (!FindListedFile(added[i])) AddFileRow(added[i], states[static_cast<std::size_t>(i)]);
        });
}

// For "/data/a.bak" the row reads "a.bak" in the name column and "/data/" in the folder column.
// Its icon comes from the name alone.
void TFrm_DBOper::AddFileRow(const QString& path, FileState state) {
    const std::filesystem::path file = PathOf(path);
    auto* row = new QTreeWidgetItem(LVfn);
    row->setText(NameColumn, QString::fromStdString(file.filename().string()));
    row->setText(FolderColumn, QString::fromStdString(file.parent_path().string()) + "/");
    row->setTextAlignment(StateColumn, Qt::AlignCenter);
    row->setIcon(NameColumn, FileIcon(row->text(NameColumn)));
    SetState(*row, StateKey(state));
}

// The text is written first and the colour derived from it, so the colour always matches the state
// shown.
void TFrm_DBOper::SetState(QTreeWidgetItem& row, std::string_view stateKey) {
    row.setText(StateColumn, LangText(stateKey));
    LVfnCustomDrawItem(row);
}

// Any state other than the enciphered one sets an empty QVariant, which returns the row to the
// list's default colour.
void TFrm_DBOper::LVfnCustomDrawItem(QTreeWidgetItem& row) {
    const bool enciphered = row.text(StateColumn) == LangText(key::iden);
    for (int column = 0; column < LVfn->columnCount(); ++column)
        row.setData(column, Qt::ForegroundRole, enciphered ? QVariant(EncipheredColour) : QVariant());
}

void TFrm_DBOper::BtAddClick() {
    // Several files may be picked; they pass through the same filters as dropped files.
    QFileDialog ODfn(this, QString::fromUtf8("选择SQL数据库或备份文件"), QString(), "All File (*)");
    ODfn.setObjectName("ODfn");
    ODfn.setFileMode(QFileDialog::ExistingFiles);
    ODfn.setSizeGripEnabled(true);
    if (ODfn.exec() == QDialog::Accepted) AddFiles(ODfn.selectedFiles());
}

// The list allows single selection only, so this is the one selected row or null.
QTreeWidgetItem* TFrm_DBOper::SelectedRow() const {
    const QList<QTreeWidgetItem*> selected = LVfn->selectedItems();
    return selected.isEmpty() ? nullptr : selected.front();
}

// Decipher is offered only for a row showing the enciphered state, encipher only for a row showing
// the plain state. An unrecognised row can be removed but not transformed from the menu.
void TFrm_DBOper::PopupMenu1Popup() {
    const QTreeWidgetItem* row = SelectedRow();
    A1->setEnabled(true);
    N3->setEnabled(row != nullptr);
    D1->setEnabled(row != nullptr && row->text(StateColumn) == LangText(key::iden));
    E1->setEnabled(row != nullptr && row->text(StateColumn) == LangText(key::idde));
    C1->setEnabled(LVfn->topLevelItemCount() > 0);
}

void TFrm_DBOper::E1Click() { TransformSelected(Direction::Encipher); }

void TFrm_DBOper::D1Click() { TransformSelected(Direction::Decipher); }

// The selected row, if its file is in the state the operation takes (tested again on disk; the
// list's text is not trusted): done, or the failure message. Any other state: left alone.
void TFrm_DBOper::TransformSelected(Direction direction) {
    QTreeWidgetItem* row = SelectedRow();
    // With nothing selected, no work is started.
    if (row == nullptr) return;
    // The path is taken from the row on the window thread; the worker sees only this copy.
    const std::filesystem::path file = PathOf(RowPath(*row));
    RunOffWindowThread(
        *this,
        [this, file, direction] {
            FileGuard guard;
            return TransformFileHeader(file, direction, key_, guard, messages_);
        },
        [this, row, direction](FileOutcome outcome) {
            const bool encipher = direction == Direction::Encipher;
            // The file was not in the state the operation takes: no message, and the row keeps its
            // text.
            if (outcome == FileOutcome::WrongState) return;
            // Success moves the row to the target state and posts an information message.
            if (outcome == FileOutcome::Done) {
                SetState(*row, encipher ? key::iden : key::idde);
                messages_.Post(MessageKind::Information, LangText(encipher ? key::EnFileSuc : key::DeFileSuc));
                return;
            }
            // Every other outcome posts a warning and leaves the row's state text unchanged.
            messages_.Post(MessageKind::Warning, LangText(encipher ? key::EnFileFal : key::DeFileFal));
        });
}

void TFrm_DBOper::BtEnClick() { TransformAll(Direction::Encipher); }

void TFrm_DBOper::BtDeClick() { TransformAll(Direction::Decipher); }

// Rows and their paths are captured in list order before the worker starts. The worker gets only
// the paths, while the rows stay for BatchDone. With three files the bar runs from 0 to 3; an
// empty list gives 0 to 0, and the worker returns an empty vector at once.
void TFrm_DBOper::TransformAll(Direction direction) {
    batch_ = std::make_unique<Batch>(*this, direction);
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < LVfn->topLevelItemCount(); ++i) {
        batch_->rows.push_back(LVfn->topLevelItem(i));
        files.push_back(PathOf(RowPath(*LVfn->topLevelItem(i))));
    }
    PbBatch->setRange(0, static_cast<int>(files.size()));
    PbBatch->setValue(0);
    // The progress bar and cancel button take the place of these three buttons until BatchDone.
    for (QWidget* control : {static_cast<QWidget*>(BtAdd), static_cast<QWidget*>(BtEn), static_cast<QWidget*>(BtDe)})
        control->hide();
    PbBatch->show();
    BtCancel->show();
    // Enabled again because a cancel in an earlier batch left it disabled.
    BtCancel->setEnabled(true);

    // The connection is made before setFuture so that a batch finishing at once still reaches
    // BatchDone.
    connect(&batch_->watcher, &QFutureWatcherBase::finished, this, &TFrm_DBOper::BatchDone);
    batch_->watcher.setFuture(
        QtConcurrent::run([this, files = std::move(files), direction, cancelled = &batch_->cancelled] {
            // One file after another in list order; a cancel takes effect between files.
            std::vector<FileOutcome> outcomes(files.size(), FileOutcome::WrongState);
            FileGuard guard(std::chrono::seconds(1));
            for (std::size_t i = 0; i < files.size() && !*cancelled; ++i) {
                outcomes[i] = TransformFileHeader(files[i], direction, key_, guard, messages_);
                // The bar is set through a queued call so the widget is touched only on the window
                // thread. After the second file it shows 2.
                QMetaObject::invokeMethod(
                    this, [this, done = static_cast<int>(i + 1)] { PbBatch->setValue(done); }, Qt::QueuedConnection);
            }
            return outcomes;
        }));
}

void TFrm_DBOper::BatchDone() {
    // Moving batch_ out makes BatchRunning false at once; the Batch and its watcher are destroyed
    // when this function returns.
    const std::unique_ptr<Batch> batch = std::move(batch_);
    const bool encipher = batch->direction == Direction::Encipher;
    const std::vector<FileOutcome> outcomes = batch->watcher.result();
    int count = 0;
    // Only Done outcomes change a row and count. For five rows with three done before a cancel,
    // the message reports 3.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i] != FileOutcome::Done) continue;
        ++count;
        SetState(*batch->rows[i], encipher ? key::iden : key::idde);
    }
    PbBatch->hide();
    BtCancel->hide();
    for (QWidget* control : {static_cast<QWidget*>(BtAdd), static_cast<QWidget*>(BtEn), static_cast<QWidget*>(BtDe)})
        control->show();
    batch->controls.Restore();
    // The message is a translated prefix, the count in brackets, and a translated suffix.
    messages_.Post(MessageKind::Information, LangText(encipher ? key::EnList : key::DeList) + QString::fromUtf8("[　") +
                                                 QString::number(count) + " ]" + LangText(key::OperFiles));
}

// Cancel only raises the flag. The worker finishes its current file and BatchDone runs as usual.
// The button is disabled so it cannot be pressed twice.
void TFrm_DBOper::BtCancelClick() {
    if (batch_) {
        batch_->cancelled = true;
        BtCancel->setEnabled(false);
    }
}

// Deleting the item removes its row from the list; with nothing selected this deletes a null
// pointer and nothing happens.
void TFrm_DBOper::N3Click() { delete SelectedRow(); }

void TFrm_DBOper::C1Click() { LVfn->clear(); }

void TFrm_DBOper::BtCloseClick() { close(); }

void TFrm_DBOper::dragEnterEvent(QDragEnterEvent* event) {
    // A drop is offered only for URL data and only while no request runs; otherwise the drag is
    // refused.
    if (event->mimeData()->hasUrls() && !RequestRunning(*this)) event->acceptProposedAction();
}

void TFrm_DBOper::dropEvent(QDropEvent* event) {
    QStringList paths;
    // Non-local URLs are skipped; folders and missing files are dropped later by AddFiles.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths.append(url.toLocalFile());
    event->acceptProposedAction();
    AddFiles(paths);
}

}  // namespace qbx::console
