/*
 * Builds the wizard's address page as a fixed-size dialog that stays above other windows. It
 * places a wrapped prompt, the address box and two buttons at fixed pixel positions; the page
 * itself checks nothing.
 */
#include "AddressPage.h"

#include "PageLook.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace quill {

WizardAddressPage::WizardAddressPage(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("addressPage"));
    setWindowTitle(QStringLiteral("Email Address"));
    // Every child below is placed by absolute coordinates inside this 292 by 172 area, so resizing
    // the page means moving them too.
    setFixedSize(292, 172);
    ApplyPageLook(*this);

    // --- Widgets
    promptLabel = new QLabel(QStringLiteral("Please enter the email address of your friend"), this);
    promptLabel->setObjectName(QStringLiteral("promptLabel"));
    promptLabel->setGeometry(16, 20, 238, 32);
    promptLabel->setFont(BoldFont(*this, 13));
    promptLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    promptLabel->setWordWrap(true);
    QPalette navy = promptLabel->palette();
    navy.setColor(QPalette::WindowText, kTextColour);
    navy.setColor(QPalette::Text, kTextColour);
    promptLabel->setPalette(navy);

    addressEdit = new QLineEdit(this);
    addressEdit->setObjectName(QStringLiteral("addressEdit"));
    // The width is fixed, but the height comes from the style's size hint so the box keeps its
    // natural height.
    addressEdit->setGeometry(40, 72, 213, addressEdit->sizeHint().height());

    backButton
        = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("&Back"), this);
    backButton->setObjectName(QStringLiteral("backButton"));
    backButton->setGeometry(40, 120, 100, 25);
    // Back must not become the default when it has focus, so Enter in the address box always
    // presses NEXT.
    backButton->setAutoDefault(false);

    nextButton
        = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("NEXT"), this);
    nextButton->setObjectName(QStringLiteral("nextButton"));
    nextButton->setGeometry(156, 120, 100, 25);
    nextButton->setDefault(true);

    // Tab moves from the address box to Back and then to NEXT.
    setTabOrder(addressEdit, backButton);
    setTabOrder(backButton, nextButton);
}

} // namespace quill
