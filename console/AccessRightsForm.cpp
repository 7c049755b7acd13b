/*
 * Builds a non-modal dialog of five bold navy check boxes, one per access right, and three
 * buttons: Select All, OK and Clear All. The boxes are kept in an array indexed by the right's
 * enum value, so the table below, the enum and the five-slot array must agree. Reading and writing
 * go through the boxes themselves, with no separate copy of the rights. Toggling the
 * create-directory box, by hand or through SetRights, brings the dialog forward, and only the
 * first show centres it.
 */
#include "AccessRightsForm.h"

#include "ConsoleArt.h"

#include <QCheckBox>
#include <QPushButton>
#include <QStyle>

namespace quill {

namespace {

// The boxes, top to bottom, in the order of AccessRight.
struct Box {
    AccessRight right;
    const char* name;
    const char* caption;
};
// Listed in enum order: row i is placed at 8 + 24·i pixels, so CreateDir sits at 8 and Rename at
// 104.
const Box Boxes[] = {
    { AccessRight::CreateDir, "createDirectoryCheckBox", "Allow Friend to Create Directories" },
    { AccessRight::DeleteDir, "deleteDirectoryCheckBox", "Allow Friend to Delete Directories" },
    { AccessRight::Upload, "uploadFilesCheckBox", "Allow Friend to Upload Files to You" },
    { AccessRight::DeleteFiles, "deleteFilesCheckBox", "Allow Friend to Delete Your Files" },
    { AccessRight::Rename, "renameCheckBox", "Allow Friend to Rename Files / Dirs." },
};

// The right's enum value is its slot in boxes_, which has five slots, so the values must run from
// 0 to 4.
std::size_t Index(AccessRight right)
{
    return static_cast<std::size_t>(right);
}

} // namespace

AccessRightsForm::AccessRightsForm(QWidget* parent)
    : QDialog(parent)
{
    // --- The window
    setObjectName(QStringLiteral("accessRightsForm"));
    setWindowTitle(QStringLiteral("Access Rights"));
    setFixedSize(300, 225);
    art::Paint(*this, art::SkyBlue);

    // --- The five boxes
    int top = 8;
    for (const Box& b : Boxes) {
        auto* box = new QCheckBox(QString::fromLatin1(b.caption), this);
        box->setObjectName(QString::fromLatin1(b.name));
        QFont font = box->font();
        font.setBold(true);
        font.setPointSize(10);
        box->setFont(font);
        art::SetTextColour(*box, art::Navy);
        box->move(8, top);
        // The width is fixed at 284 so each caption has the full row; the height follows the
        // font's size hint.
        box->resize(284, box->sizeHint().height());
        boxes_[Index(b.right)] = box;
        top += 24;
    }

    // --- The buttons
    auto* selectAll = new QPushButton(QStringLiteral("Select All"), this);
    selectAll->setObjectName(QStringLiteral("selectAllButton"));
    selectAll->setToolTip(QStringLiteral("Full Access - Least Secure"));
    selectAll->setGeometry(16, 148, 80, 25);
    auto* ok = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setGeometry(108, 148, 80, 25);
    auto* clearAll = new QPushButton(QStringLiteral("Clear All"), this);
    clearAll->setObjectName(QStringLiteral("clearAllButton"));
    clearAll->setToolTip(QStringLiteral("Copy only - Most Secure"));
    clearAll->setGeometry(204, 148, 80, 25);

    // --- Connections
    connect(selectAll, &QPushButton::clicked, this, [this] { SelectAllButtonClick(); });
    connect(clearAll, &QPushButton::clicked, this, [this] { ClearAllButtonClick(); });
    // OK hides the window through close rather than accept, so no dialog result is set.
    connect(ok, &QPushButton::clicked, this, &QWidget::close);
    // Only the create-directory box is connected; toggled fires on any change of its state,
    // including one made by SetRights.
    connect(boxes_[Index(AccessRight::CreateDir)], &QCheckBox::toggled, this,
        [this] { CreateDirectoryCheckBoxClick(); });
}

bool AccessRightsForm::Right(AccessRight right) const
{
    return CheckBox(right).isChecked();
}

void AccessRightsForm::SetRight(AccessRight right, bool on)
{
    CheckBox(right).setChecked(on);
}

AccessRights AccessRightsForm::Rights() const
{
    // Starts from default rights and sets each of the five from its box, so the result reflects
    // the boxes alone.
    AccessRights rights;
    for (const Box& b : Boxes)
        rights.Set(b.right, Right(b.right));
    return rights;
}

void AccessRightsForm::SetRights(const AccessRights& rights)
{
    // setChecked emits toggled only when the state changes, so an unchanged create-directory box
    // does not bring the dialog forward.
    for (const Box& b : Boxes)
        SetRight(b.right, rights.Has(b.right));
}

QCheckBox& AccessRightsForm::CheckBox(AccessRight right) const
{
    return *boxes_[Index(right)];
}

void AccessRightsForm::ShowForward()
{
    // raise and activateWindow after show bring an already visible dialog to the front and give it
    // focus.
    show();
    raise();
    activateWindow();
}

void AccessRightsForm::SelectAllButtonClick()
{
    // Going through SetRights means a change of the create-directory box here also brings the
    // dialog forward.
    SetRights(AccessRights::All());
}

void AccessRightsForm::ClearAllButtonClick()
{
    SetRights(AccessRights());
}

void AccessRightsForm::CreateDirectoryCheckBoxClick()
{
    // A change of this box, by the user or by the program, brings the
    // dialog forward: whoever changes it sees all five rights.
    ShowForward();
}

void AccessRightsForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Later shows keep the window where the user left it; only the first show centres it.
    if (!centred_) {
        centred_ = true;
        art::CentreOnScreen(*this);
    }
}

} // namespace quill
