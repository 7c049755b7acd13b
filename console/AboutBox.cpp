#include "AboutBox.h"

#include "ConsoleArt.h"
#include "HyperLinkField.h"
#include "MakerSite.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace quill {

namespace {

// Makes a navy label at a fixed point; adjustSize after the text is set sizes it to that text, so
// callers give only the position.
QLabel* NavyLabel(const QString& text, QWidget* parent, int x, int y)
{
    auto* label = new QLabel(text, parent);
    art::SetTextColour(*label, art::Navy);
    label->move(x, y);
    label->adjustSize();
    return label;
}

} // namespace

AboutBox::AboutBox(ConsoleDesktop& desktop, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint)
{
    // --- The window
    setObjectName(QStringLiteral("aboutBox"));
    setWindowTitle(QStringLiteral("About Tarnwick"));
    setFixedSize(292, 223);
    art::Paint(*this, art::Blue);

    // --- The panel and its contents
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("infoPanel"));
    panel->setGeometry(4, 8, 281, 161);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(2);
    art::Paint(*panel, art::SkyBlue);

    auto* icon = new QLabel(panel);
    icon->setObjectName(QStringLiteral("programIcon"));
    icon->setGeometry(38, 18, 35, 35);
    // The 32-pixel picture is drawn centred inside a 35-pixel label.
    icon->setPixmap(art::ProgramIcon().pixmap(32, 32));
    icon->setAlignment(Qt::AlignCenter);

    productNameLabel_ = NavyLabel(QStringLiteral("Tarnwick Quillshare Server"), panel, 88, 16);
    productNameLabel_->setObjectName(QStringLiteral("productNameLabel"));
    versionLabel_ = NavyLabel(QStringLiteral("Version 1.0.2"), panel, 88, 40);
    versionLabel_->setObjectName(QStringLiteral("versionLabel"));

    homePageLink_ = new HyperLinkField(desktop, QString::fromLatin1(maker::Host), panel);
    homePageLink_->setObjectName(QStringLiteral("homePageLink"));
    QFont linkFont = homePageLink_->font();
    linkFont.setBold(true);
    linkFont.setPointSize(14);
    homePageLink_->setFont(linkFont);
    art::SetTextColour(*homePageLink_, art::StoppedRed);
    // Base is set to the panel's sky blue, matching the panel behind the link.
    QPalette linkPalette = homePageLink_->palette();
    linkPalette.setColor(QPalette::Base, art::SkyBlue);
    homePageLink_->setPalette(linkPalette);
    // Bold 14 point, made smaller when the address would not fit its place.
    while (linkFont.pointSize() > 8
        && QFontMetrics(linkFont).horizontalAdvance(homePageLink_->text()) > 229 - 8) {
        // Each step drops one point and reapplies the font, stopping at 8 points even if the text
        // still overflows; text 240 pixels wide at 14 points keeps shrinking until it is at most
        // 221 (229 less 8).
        linkFont.setPointSize(linkFont.pointSize() - 1);
        homePageLink_->setFont(linkFont);
    }
    // The height is taken from the size hint only after the final font is set, so a smaller font
    // gives a shorter field.
    homePageLink_->setGeometry(28, 60, 229, homePageLink_->sizeHint().height());

    auto* motto = new QLabel(
        QStringLiteral("Where all File Sharing is for Backup and Archival purposes only !"), panel);
    motto->setObjectName(QStringLiteral("mottoLabel"));
    motto->setGeometry(24, 92, 240, 32);
    motto->setWordWrap(true);
    motto->setAlignment(Qt::AlignCenter);
    QFont mottoFont = motto->font();
    mottoFont.setPointSize(10);
    motto->setFont(mottoFont);
    art::SetTextColour(*motto, art::Navy);

    NavyLabel(QStringLiteral("\u00a9 Tarnwick. All rights reserved."), panel, 36, 140);

    // --- The button
    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setGeometry(111, 184, 75, 25);
    // As the default button, OK answers Enter, and accept closes the dialog with the accepted
    // result.
    okButton_->setDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
    // The link comes first in the tab order but must not take the first
    // focus: Enter on the splash would open the browser and leave the box.
    homePageLink_->setFocusPolicy(Qt::TabFocus);
    setTabOrder(okButton_, homePageLink_);
}

void AboutBox::showEvent(QShowEvent* event)
{
    // The base show runs first, so the window has its frame and screen before it is centred; focus
    // goes to OK on every show, not only the first.
    QDialog::showEvent(event);
    art::CentreOnScreen(*this);
    okButton_->setFocus(Qt::OtherFocusReason);
}

} // namespace quill
