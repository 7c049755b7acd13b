// The real desktop behind ConsoleDesktop, and the folder chooser.
#include "ConsoleDesktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTreeView>
#include <QVBoxLayout>

namespace quill {

namespace {

// A folder tree with a box for a typed path. OK takes the box's path;
// a folder that does not exist is made after the user agrees.
class FolderChooser : public QDialog {
public:
    FolderChooser(QWidget* parent, const QString& start)
        : QDialog(parent)
        , start_(start)
    {
        // --- Widgets
        setWindowTitle(QStringLiteral("Share Directory"));
        resize(420, 440);
        model_.setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
        model_.setRootPath(QDir::rootPath());
        tree_.setModel(&model_);
        for (int column = 1; column < model_.columnCount(); ++column)
            tree_.hideColumn(column);
        tree_.header()->hide();
        path_.setText(QDir::toNativeSeparators(start));
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(&tree_);
        layout->addWidget(new QLabel(QStringLiteral("Directory:"), this));
        layout->addWidget(&path_);
        layout->addWidget(buttons);

        // --- Connections
        connect(tree_.selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) {
                path_.setText(QDir::toNativeSeparators(model_.filePath(index)));
                if (!showingStart_)
                    followStart_ = false; // the user moved on
            });
        // The model reads folders in the background: the start is selected
        // and scrolled to again each time a folder on its way is read, until
        // the user picks another.
        connect(&model_, &QFileSystemModel::directoryLoaded, this, [this](const QString& folder) {
            if (followStart_ && IsOnTheWay(folder))
                ShowStart();
        });
        connect(buttons, &QDialogButtonBox::accepted, this, &FolderChooser::TryAccept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }

    QString Chosen() const { return chosen_; }

protected:
    void showEvent(QShowEvent* event) override
    {
        QDialog::showEvent(event);
        // Scrolling needs the tree's final size: after the show is laid out.
        QMetaObject::invokeMethod(
            this, [this] { ShowStart(); }, Qt::QueuedConnection);
    }

private:
    // The start folder selected, its parents opened and it in the middle of the tree.
    void ShowStart()
    {
        const QModelIndex index = model_.index(start_);
        if (!index.isValid())
            return;
        showingStart_ = true;
        tree_.setCurrentIndex(index);
        tree_.scrollTo(index, QAbstractItemView::PositionAtCenter);
        showingStart_ = false;
    }

    bool IsOnTheWay(const QString& folder) const
    {
        const QString start = QDir::cleanPath(start_);
        const QString f = QDir::cleanPath(folder);
        return start == f || start.startsWith(f.endsWith(QLatin1Char('/')) ? f : f + QLatin1Char('/'));
    }

    void TryAccept()
    {
        const QString typed = path_.text().trimmed();
        if (typed.isEmpty())
            return;
        const QString path
            = QDir::cleanPath(QDir(start_).absoluteFilePath(QDir::fromNativeSeparators(typed)));
        const QFileInfo info(path);
        if (info.exists() && !info.isDir()) {
            QMessageBox::information(
                this, windowTitle(), QStringLiteral("\"%1\" is not a directory.").arg(path));
            return;
        }
        if (!info.exists()) {
            const auto answer = QMessageBox::question(this, windowTitle(),
                QStringLiteral("The directory \"%1\" does not exist.\nCreate it?").arg(path));
            if (answer != QMessageBox::Yes)
                return;
            if (!QDir().mkpath(path)) {
                QMessageBox::information(
                    this, windowTitle(), QStringLiteral("Could not create \"%1\".").arg(path));
                return;
            }
        }
        chosen_ = path;
        accept();
    }

    QString start_; // a typed relative path starts here
    QFileSystemModel model_;
    QTreeView tree_;
    QLineEdit path_;
    QString chosen_;
    bool followStart_ = true;
    bool showingStart_ = false;
};

} // namespace

bool DesktopDialogs::Confirm(QWidget* parent, const QString& text)
{
    return QMessageBox::question(parent, QApplication::applicationName(), text,
               QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok)
        == QMessageBox::Ok;
}

std::unique_ptr<QMessageBox> QuestionBox(QWidget* parent, const QString& text)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Question, QApplication::applicationName(), text,
        QMessageBox::Yes | QMessageBox::No, parent);
    box->setObjectName(QStringLiteral("questionBox"));
    // Enter or a careless click keeps what runs.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    return box;
}

bool DesktopDialogs::Ask(QWidget* parent, const QString& text)
{
    return QuestionBox(parent, text)->exec() == QMessageBox::Yes;
}

void DesktopDialogs::Inform(QWidget* parent, const QString& text)
{
    QMessageBox::information(parent, QApplication::applicationName(), text);
}

void DesktopDialogs::ShowError(QWidget* parent, const QString& text)
{
    QMessageBox::critical(parent, QApplication::applicationName(), text);
}

std::optional<QString> DesktopDialogs::ChooseFolder(QWidget* parent, const QString& start)
{
    FolderChooser chooser(parent, start);
    if (chooser.exec() != QDialog::Accepted)
        return std::nullopt;
    return chooser.Chosen();
}

int DesktopDialogs::RunModal(QDialog& dialog)
{
    return dialog.exec();
}

bool DesktopDialogs::OpenUrl(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace quill
