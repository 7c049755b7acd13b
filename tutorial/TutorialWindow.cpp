#include "TutorialWindow.h"

#include "TourPages.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <memory>

// The pictures live in a static library; their registration has to be
// pulled in by name, outside any namespace.
static void RegisterTutorialPictures()
{
    Q_INIT_RESOURCE(tutorial);
}

namespace quill::tour {

namespace {

// --- Look
const QColor kNavy(0x00, 0x00, 0x80);
const QColor kRed(0xff, 0x00, 0x00);
const QColor kGreen(0x00, 0x80, 0x00);
constexpr int kDesignWidth = 693;
constexpr int kDesignHeight = 837;
constexpr int kPanelHeight = 57;
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 40;
constexpr int kButtonTop = 8;
constexpr int kButtonTextPixels = 21;
constexpr int kSmallestCaptionPixels = 9;

QFont TextFont(int pixels, bool bold)
{
    QFont font;
    // The face the pages were designed with, then whatever sans face the
    // system has.
    font.setFamilies({ QStringLiteral("MS Sans Serif"), QStringLiteral("Sans Serif") });
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QWidget* MakeLabelCaption(const TourPage& page, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(page.lines.join(QLatin1Char('\n')));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, kNavy);
    palette.setColor(QPalette::WindowText, kRed);
    label->setPalette(palette);
    // A caption longer than the window is wide goes on to a second line
    // rather than being cut at the edge or widening the window.
    label->setWordWrap(true);
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return label;
}

QWidget* MakeLinesCaption(const TourPage& page, QWidget* parent)
{
    auto* box = new QTextEdit(parent);
    box->setFrameShape(QFrame::NoFrame);
    box->setReadOnly(true);
    box->setFocusPolicy(Qt::NoFocus);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setLineWrapMode(QTextEdit::WidgetWidth);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, kNavy);
    palette.setColor(QPalette::Text, kRed);
    box->setPalette(palette);
    box->setPlainText(page.lines.join(QLatin1Char('\n')));
    QTextCursor all(box->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);
    return box;
}

// The height the caption's text needs in `font` when `width` pixels wide.
int NeededHeight(QWidget& caption, const QFont& font, int width)
{
    if (auto* label = qobject_cast<QLabel*>(&caption))
        return QFontMetrics(font)
            .boundingRect(
                QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, label->text())
            .height();
    if (auto* box = qobject_cast<QTextEdit*>(&caption)) {
        std::unique_ptr<QTextDocument> copy(box->document()->clone());
        copy->setDefaultFont(font);
        copy->setTextWidth(width);
        return static_cast<int>(copy->size().height());
    }
    return 0;
}

// Whether the caption's text, in `font`, fits the caption as it is now:
// wrapping at its width adds no lines beyond its height (a page whose
// lines, unwrapped, already fill it is as it was written).
bool CaptionFits(QWidget& caption, const QFont& font)
{
    // The caption has no frame and no bars, so its contents rectangle is
    // where the text goes; it is resized before a text box's viewport.
    const QRect room = caption.contentsRect();
    const int unwrapped = NeededHeight(caption, font, 1 << 20);
    return NeededHeight(caption, font, room.width()) <= std::max(room.height(), unwrapped);
}

QPushButton* MakeButton(const QString& text, const QColor& face, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(text.toLower() + QStringLiteral("Button")); // backButton, nextButton, exitButton
    button->setFont(TextFont(kButtonTextPixels, true));
    // A flat face of the page's colours with a raised edge that sinks
    // while pressed.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 2px outset %2; }"
                                         "QPushButton:pressed { border-style: inset; }")
                              .arg(face.name(), face.lighter(150).name()));
    button->setGeometry(0, kButtonTop, kButtonWidth, kButtonHeight);
    return button;
}

} // namespace

ButtonLefts ButtonLeftsFor(int outerWidth)
{
    int half = outerWidth / 2;
    // An odd width puts M on a half: round it to the even neighbour.
    if (outerWidth % 2 != 0 && half % 2 != 0)
        ++half;
    return { half - 250, half - 50, half + 150 };
}

TutorialWindow::TutorialWindow(QWidget* parent)
    : QWidget(parent)
{
    RegisterTutorialPictures();

    // --- The window
    setObjectName(QStringLiteral("tutorialWindow"));
    setWindowTitle(QLatin1String(kWindowTitle));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kNavy);
    setPalette(palette);

    // --- Contents
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    CreatePages();
    CreateButtonPanel();
    layout->addWidget(pages_, 1);
    layout->addWidget(buttonPanel_);

    // --- Placement: the design size centred on the screen when restored,
    // maximised at start.
    resize(kDesignWidth, kDesignHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    setWindowState(Qt::WindowMaximized);
}

void TutorialWindow::CreatePages()
{
    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("pages"));
    std::map<QString, QPixmap> loaded; // a picture shown on several pages is loaded once
    int number = 0;
    for (const TourPage& page : TourPages()) {
        auto* sheet = new QWidget(pages_);
        sheet->setObjectName(QStringLiteral("page%1").arg(++number));
        auto* column = new QVBoxLayout(sheet);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);

        QWidget* caption
            = page.kind == CaptionKind::Label ? MakeLabelCaption(page, sheet) : MakeLinesCaption(page, sheet);
        caption->setObjectName(QStringLiteral("caption%1").arg(number));
        caption->setFont(TextFont(page.textPixels, false));
        caption->setFixedHeight(page.captionHeight);
        caption->installEventFilter(this); // fitted to each new width
        column->addWidget(caption);

        const QString path = QLatin1String(page.picture);
        auto found = loaded.find(path);
        if (found == loaded.end())
            found = loaded.emplace(path, QPixmap(path)).first;
        Q_ASSERT_X(!found->second.isNull(), "TutorialWindow", "a picture is missing from the resources");
        auto* picture = new QLabel(sheet);
        picture->setObjectName(QStringLiteral("picture%1").arg(number));
        picture->setPixmap(found->second);
        picture->setAlignment(Qt::AlignCenter);
        picture->setScaledContents(false);
        // A window smaller than the picture cuts its edges; it is never scaled.
        picture->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        column->addWidget(picture, 1);

        captions_.push_back(caption);
        pictures_.push_back(picture);
        pages_->addWidget(sheet);
    }
    pages_->setCurrentIndex(0);
}

void TutorialWindow::CreateButtonPanel()
{
    buttonPanel_ = new QWidget(this);
    buttonPanel_->setObjectName(QStringLiteral("buttonPanel"));
    buttonPanel_->setFixedHeight(kPanelHeight);
    backButton_ = MakeButton(QStringLiteral("Back"), kRed, buttonPanel_);
    nextButton_ = MakeButton(QStringLiteral("Next"), kGreen, buttonPanel_);
    exitButton_ = MakeButton(QStringLiteral("Exit"), kRed, buttonPanel_);
    connect(backButton_, &QPushButton::clicked, this, &TutorialWindow::BackButtonClick);
    connect(nextButton_, &QPushButton::clicked, this, &TutorialWindow::NextButtonClick);
    connect(exitButton_, &QPushButton::clicked, this, &TutorialWindow::ExitButtonClick);
    PlaceButtons();
}

int TutorialWindow::ActivePage() const
{
    return pages_->currentIndex();
}

void TutorialWindow::NextButtonClick()
{
    if (ActivePage() == pages_->count() - 1)
        close();
    else
        pages_->setCurrentIndex(ActivePage() + 1);
}

void TutorialWindow::BackButtonClick()
{
    // There is nothing before the first page: it stays.
    if (ActivePage() > 0)
        pages_->setCurrentIndex(ActivePage() - 1);
}

void TutorialWindow::ExitButtonClick()
{
    close();
}

void TutorialWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    PlaceButtons();
}

void TutorialWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    PlaceButtons();
}

bool TutorialWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        const auto found = std::find(captions_.begin(), captions_.end(), watched);
        if (found != captions_.end())
            FitCaption(static_cast<int>(found - captions_.begin()));
    }
    return QWidget::eventFilter(watched, event);
}

void TutorialWindow::FitCaption(int page)
{
    QWidget& caption = *captions_.at(static_cast<std::size_t>(page));
    // On a narrower window than the pages were written for, the text wraps
    // and, if it still does not fit, gets smaller rather than cut off.
    int pixels = TourPages()[static_cast<std::size_t>(page)].textPixels;
    QFont font = TextFont(pixels, false);
    while (pixels > kSmallestCaptionPixels && !CaptionFits(caption, font))
        font = TextFont(--pixels, false);
    if (font != caption.font())
        caption.setFont(font);
}

void TutorialWindow::PlaceButtons()
{
    // The outer width, frame included, as the pages were laid out for it.
    const ButtonLefts lefts = ButtonLeftsFor(frameGeometry().width());
    backButton_->move(lefts.back, kButtonTop);
    nextButton_->move(lefts.next, kButtonTop);
    exitButton_->move(lefts.exit, kButtonTop);
}

} // namespace quill::tour
