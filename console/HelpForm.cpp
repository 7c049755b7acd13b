/*
 * Builds the fixed-size online help window: two bold red headings, each over a link field whose
 * address is the maker's host followed by one page path, and a Close button. The links open
 * through the desktop given to the constructor. ShowForward shows the window or brings it to the
 * front, and showEvent centres it on the screen only on the first show.
 */
#include "HelpForm.h"

#include "ConsoleArt.h"
#include "HyperLinkField.h"
#include "MakerSite.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace quill {

namespace {

QLabel* Heading(const QString& text, QWidget* parent, const QRect& place)
{
    // The label is parented to the window, so it is freed with it. The caller only sets its object
    // name.
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSize(14);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    art::SetTextColour(*label, art::StoppedRed);
    label->setGeometry(place);
    return label;
}

HyperLinkField* Link(ConsoleDesktop& desktop, const char* path, QWidget* parent, int x, int y)
{
    // The host and the path are joined as they stand, with no separator added between them.
    auto* link
        = new HyperLinkField(desktop, QString::fromLatin1(maker::Host) + QString::fromLatin1(path), parent);
    QFont font = link->font();
    font.setBold(true);
    font.setPointSize(10);
    link->setFont(font);
    QPalette palette = link->palette();
    palette.setColor(QPalette::Base, art::SkyBlue);
    palette.setColor(QPalette::Text, art::Blue);
    link->setPalette(palette);
    // The geometry is set after the font, so the height from sizeHint fits the bold 10-point text.
    // The width is fixed at 273.
    link->setGeometry(x, y, 273, link->sizeHint().height());
    return link;
}

} // namespace

HelpForm::HelpForm(ConsoleDesktop& desktop, QWidget* parent)
    : QDialog(parent)
{
    // --- The window
    setObjectName(QStringLiteral("helpForm"));
    setWindowTitle(QStringLiteral("Online Help"));
    setFixedSize(300, 250);
    art::Paint(*this, art::SkyBlue);

    // --- The two links under their headings
    Heading(QStringLiteral("OnLine Manual"), this, QRect(36, 8, 209, 29))
        ->setObjectName(QStringLiteral("manualHeading"));
    // Kept so ManualLink() and FaqLink() can hand the fields out.
    manualLink_ = Link(desktop, maker::ManualPath, this, 4, 52);
    manualLink_->setObjectName(QStringLiteral("manualLink"));
    Heading(QStringLiteral("F.A.Q.'s"), this, QRect(88, 84, 101, 29))
        ->setObjectName(QStringLiteral("faqHeading"));
    faqLink_ = Link(desktop, maker::FaqPath, this, 8, 128);
    faqLink_->setObjectName(QStringLiteral("faqLink"));

    // --- The Close button
    auto* closeButton
        = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("Close"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setGeometry(100, 168, 75, 25);
    // On this non-modal dialog close only hides it, so ShowForward can show the same window again.
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
}

void HelpForm::ShowForward()
{
    // show alone leaves an already shown window where it is. raise and activateWindow bring it to
    // the front and give it the focus.
    show();
    raise();
    activateWindow();
}

void HelpForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!centred_) {
        // The flag is set on the first show, so later shows reappear wherever the user last moved
        // the window.
        centred_ = true;
        art::CentreOnScreen(*this);
    }
}

} // namespace quill
