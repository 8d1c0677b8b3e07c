#pragma once
// TFrm_DBOper: the list of database, log and backup files the administrator collects, with the
// state of each (plain, enciphered, unrecognised), where files are enciphered or deciphered one
// by one or all at once. The list lives as long as the window. A fixed 504 x 331 dialog.

#include "console/FileHeader.h"
#include "console/windows/Messages.h"

#include <QDialog>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

class QAction;
class QMenu;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qbx::console {

class TFrm_DBOper : public QDialog {
public:
    // fileKey: the data key text the files are enciphered under.
    TFrm_DBOper(std::string_view fileKey, QWidget* parent);
    ~TFrm_DBOper() override;

    void BtAddClick();
    void BtEnClick();
    void BtDeClick();
    void BtCloseClick();
    void BtCancelClick();
    void D1Click();
    void E1Click();
    void N3Click();
    void C1Click();
    void PopupMenu1Popup();
    void LVfnCustomDrawItem(QTreeWidgetItem& row);

    // Adds a row for each path that names a file and is not listed yet, in the order given
    // (the open dialog's, or the file manager's for dropped files).
    void AddFiles(const QStringList& paths);
    bool FindListedFile(const QString& path) const;

    // Whether a batch runs.
    bool BatchRunning() const { return batch_ != nullptr; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct Batch;

    void FormCreate();
    void AddFileRow(const QString& path, FileState state);
    void SetState(QTreeWidgetItem& row, std::string_view stateKey);
    QTreeWidgetItem* SelectedRow() const;
    void TransformSelected(Direction direction);
    void TransformAll(Direction direction);
    void BatchDone();

    FileKeyCipher key_;
    WindowMessageSink messages_{*this};
    std::unique_ptr<Batch> batch_;

    QTreeWidget* LVfn;
    QPushButton* BtAdd;
    QPushButton* BtEn;
    QPushButton* BtDe;
    QPushButton* BtClose;
    QProgressBar* PbBatch;
    QPushButton* BtCancel;
    QMenu* PopupMenu1;
    QAction* A1;
    QAction* D1;
    QAction* E1;
    QAction* N3;
    QAction* C1;
};

// A row's full path: its folder (column 2) followed by its name (column 1).
QString RowPath(const QTreeWidgetItem& row);

}  // namespace qbx::console
