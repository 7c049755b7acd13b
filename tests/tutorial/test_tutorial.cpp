// The tutorial window: its pages (captions and pictures, word for word and
// pixel for pixel), the way Back, Next and Exit move through them and end
// the program, and where the buttons sit for a given width.
#include "TourPages.h"
#include "TutorialWindow.h"

#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

using namespace quill::tour;

// Readable failures.
void PrintTo(const QRect& r, std::ostream* os)
{
    *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}
void PrintTo(const QSize& s, std::ostream* os)
{
    *os << s.width() << "x" << s.height();
}
void PrintTo(const QImage& image, std::ostream* os)
{
    *os << "image " << image.width() << "x" << image.height();
}
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Caption and panel background. Grabbed pixels are converted to RGB32 and compared with == against
// these exact values, so any other shade fails.
const QColor kNavy(0x00, 0x00, 0x80);
// Red is the caption text colour and the face of Back and Exit.
const QColor kRed(0xff, 0x00, 0x00);
// Green is the face of Next only.
const QColor kGreen(0x00, 0x80, 0x00);

// Each processEvents pass handles what is pending when it starts. Events posted while those are
// handled, such as layout work after a show or resize, can need further passes; these tests rely
// on three.
void Settle()
{
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

// A tutorial shown restored at the given size (it would start maximised).
std::unique_ptr<TutorialWindow> ShowRestored(QSize size)
{
    auto tutorial = std::make_unique<TutorialWindow>();
    // The constructor leaves the window maximised (see StartsMaximisedOnPageOne). Clearing that
    // state first lets the resize below set the inner size the tests reason from.
    tutorial->setWindowState(Qt::WindowNoState);
    tutorial->resize(size);
    tutorial->show();
    // Lets the show and resize take effect, so geometry read straight after return is the laid-out
    // one.
    Settle();
    return tutorial;
}

// QImage equality also compares formats. A grab and a decoded JPEG can differ in format while
// showing the same pixels, so both sides go through here before ==.
QImage Rgb(const QImage& image)
{
    return image.convertToFormat(QImage::Format_RGB32);
}

// The page's picture as its label holds it, not the file, in the one format every comparison uses.
QImage PictureOf(TutorialWindow& tutorial, int page)
{
    return Rgb(tutorial.Picture(page).pixmap().toImage());
}

// Each button is 100x40 at y 8 inside the bottom panel; only the left edge differs by button and
// width.
void ExpectLefts(TutorialWindow& tutorial, const ButtonLefts& lefts)
{
    EXPECT_EQ(tutorial.BackButton().geometry(), QRect(lefts.back, 8, 100, 40));
    EXPECT_EQ(tutorial.NextButton().geometry(), QRect(lefts.next, 8, 100, 40));
    EXPECT_EQ(tutorial.ExitButton().geometry(), QRect(lefts.exit, 8, 100, 40));
}

// --- What every page shows

struct ExpectedPage {
    // True means the caption is a QLabel with exactly one entry in lines. False means a QTextEdit
    // with one paragraph per entry.
    bool label; // a one-line label, else a box of centred lines
    // Exact pixel height of the caption, which spans the window's full inner width at the top of
    // its page.
    int height;
    // Font pixel size: 27 on the last page, 21 on every other.
    int pixels;
    // Compared with == after joining with '\n', so spacing is kept character for character. An
    // empty entry is an empty centred line, e.g. the last page's five entries give five blocks.
    QStringList lines;
    // Pixel size of the page's JPEG, checked both in the file's header and in the label's pixmap.
    QSize picture;
};

// One entry per page in display order. It is a function-local static, so the table is built once,
// on first use.
const std::vector<ExpectedPage>& Expected()
{
    static const std::vector<ExpectedPage> pages = {
        { true, 39, 21, { "Support and F.A.Q.s available Online at www.tarnwick.example" }, { 311, 238 } },
        { true, 53, 21, { "Sharing Files is as Simple as clicking on \"Share Directory\"" }, { 400, 400 } },
        { false, 71, 21,
            { "Browse your computer and select which folder you wish to share. Your friends or ",
                "coworkers will be able to view your files in this folder or any sub-folders." },
            { 430, 287 } },
        { false, 89, 21,
            { "Make sure that you enter a Password in order to Limit Access and then click on ",
                "\"Start Server\" in order to start sharing your selected files. You can stop sharing ",
                "files at any time by clicking on \"Stop Server\"" },
            { 530, 522 } },
        { false, 131, 21,
            { "After you click on \"Start Server\" you can set the access rights in order to control ",
                "what your friends or coworkers can do with your files. The most security is offered ",
                "by selecting \"Clear All\". This will allow them only to view and copy your files. They ",
                "cannot delete, rename or add files. Additional Access Rights should be selected ",
                "with caution and only for friends and coworkers you trust." },
            { 300, 225 } },
        { true, 53, 21,
            { "Finally click on \"Email Link\" to invite your Friend or Coworker to share your files" },
            { 530, 522 } },
        { true, 53, 21, { "Enter your name so that they know who is sending them an email" }, { 298, 204 } },
        { true, 53, 21, { "Enter the email address of your friend or coworker and ...." }, { 298, 204 } },
        { false, 115, 21,
            { "...this standard email is created with all the required information. You can ",
                "customize it and add your own message, but make sure that the ftp://address and ",
                "password remain in the message. Click on \"Send Email\" to send the file sharing ",
                "invitation." },
            { 400, 400 } },
        { false, 87, 21,
            { "This is what the email looks like when received by your friend or coworker. All ",
                "they have to do to access your files is click on the web link." },
            { 541, 575 } },
        { false, 115, 21,
            { "Your friend or coworker can enter any User name but  Access is granted only if ",
                "they enter the proper password. You maintain further control by being able to ",
                "change the password on your end at any time in order to prevent futher access." },
            { 486, 341 } },
        { false, 115, 21,
            { "Once access is granted your friend or coworker views your files using their web ",
                "browser. They can copy and paste or drag and drop files to a folder on ",
                "their local machine. If you have allowed them access they can also copy files ",
                "onto your computer." },
            { 621, 523 } },
        { false, 73, 21,
            { "All actions and requests are logged on your end and you can cut off access at ",
                "ANY time by clicking on \"Stop Server\" " },
            { 601, 624 } },
        { false, 161, 21,
            { "Remember.... Sharing files is Easy", "", "1)  Share Directory...", "2)  Enter Password...",
                "3)  Start Server.........", "4)  Email Invitation...." },
            { 400, 400 } },
        { false, 161, 27, { "Happy Peer to Peer Files Sharing", "", "AND", "", "Please Tell Two Friends." },
            { 311, 238 } },
    };
    return pages;
}

TEST(TutorialPages, CaptionsWordForWordInRedOnNavy)
{
    // Keeps the table and kPageCount in step; otherwise Expected()[page] below could run past the
    // end.
    ASSERT_EQ(Expected().size(), static_cast<size_t>(kPageCount));
    auto tutorial = ShowRestored({ 1200, 900 });
    ASSERT_EQ(tutorial->Pages().count(), kPageCount);
    for (int page = 0; page < kPageCount; ++page) {
        SCOPED_TRACE(QStringLiteral("page %1").arg(page + 1).toStdString());
        // The loop moves on only by clicking Next at its end, so this also checks that each click
        // advanced exactly one page.
        ASSERT_EQ(tutorial->ActivePage(), page);
        const ExpectedPage& expected = Expected()[page];
        QWidget& caption = tutorial->CaptionArea(page);
        EXPECT_TRUE(caption.isVisible());
        // The caption starts at the page's top-left corner and is as wide as the window's inner
        // area.
        EXPECT_EQ(caption.geometry(), QRect(0, 0, tutorial->width(), expected.height));
        EXPECT_EQ(caption.font().pixelSize(), expected.pixels);
        EXPECT_FALSE(caption.font().bold());

        if (expected.label) {
            auto* label = qobject_cast<QLabel*>(&caption);
            ASSERT_NE(label, nullptr);
            ASSERT_EQ(expected.lines.size(), 1);
            EXPECT_EQ(label->text(), expected.lines.front());
            // PlainText keeps quotes and other characters in the caption from being read as rich
            // text.
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_EQ(label->palette().color(QPalette::WindowText), kRed);
        } else {
            auto* box = qobject_cast<QTextEdit*>(&caption);
            ASSERT_NE(box, nullptr);
            // Lines are separate paragraphs, not wrapped lines. Plain text is the entries joined
            // by newlines, and the block count equals the entry count.
            EXPECT_EQ(box->toPlainText(), expected.lines.join('\n'));
            EXPECT_EQ(box->document()->blockCount(), expected.lines.size());
            // Every paragraph, empty ones included, must be centred; the mask drops any vertical
            // alignment bits.
            for (QTextBlock block = box->document()->begin(); block.isValid(); block = block.next())
                EXPECT_EQ(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
            EXPECT_TRUE(box->isReadOnly());
            // Long paragraphs wrap at the box's width instead of scrolling sideways.
            EXPECT_EQ(box->lineWrapMode(), QTextEdit::WidgetWidth);
            EXPECT_EQ(box->palette().color(QPalette::Text), kRed);
        }
        // No frame, no bar: the last pixel row of the caption is bare background.
        const QImage shot = Rgb(caption.grab().toImage());
        // Sampled on the bottom row one pixel in from the left and two in from the right. A frame
        // or scroll bar would paint over these spots.
        EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 1), kNavy);
        EXPECT_EQ(shot.pixelColor(1, shot.height() - 1), kNavy);

        tutorial->NextButton().click();
    }
}

// At the restored design width no caption loses text: a long one-line
// caption wraps within its height, and the text boxes fit theirs.
TEST(TutorialPages, EveryCaptionFitsAtTheDesignWidth)
{
    // At the design width of 693, long one-line captions must wrap rather than be cut off.
    auto tutorial = ShowRestored({ 693, 837 });
    for (int page = 0; page < kPageCount; ++page) {
        SCOPED_TRACE(QStringLiteral("page %1").arg(page + 1).toStdString());
        // Jumps straight to the page through the stacked widget, so this test does not depend on
        // Next.
        tutorial->Pages().setCurrentIndex(page);
        QApplication::processEvents();
        QWidget& caption = tutorial->CaptionArea(page);
        if (auto* label = qobject_cast<QLabel*>(&caption)) {
            EXPECT_TRUE(label->wordWrap());
            // heightForWidth at the label's current width is the height its wrapped text needs. It
            // must not exceed the height the label was given.
            EXPECT_LE(label->heightForWidth(label->width()), label->height());
        } else if (auto* box = qobject_cast<QTextEdit*>(&caption)) {
            // Wrapping adds no lines beyond the box (the full width's lines may fill it).
            std::unique_ptr<QTextDocument> unwrapped(box->document()->clone());
            // A text width of -1 turns wrapping off on the copy, so each paragraph lays out as one
            // line. The box's own document stays wrapped at its viewport width.
            unwrapped->setTextWidth(-1);
            // Passes when the wrapped text fits the viewport, or when wrapping made it no taller
            // than the unwrapped lines. A box whose explicit lines alone fill it is therefore
            // still accepted.
            EXPECT_LE(box->document()->size().height(),
                std::max<qreal>(box->viewport()->height(), unwrapped->size().height()));
        }
    }
}

TEST(TutorialPages, PicturesAreJpegOfTheirSizes)
{
    TutorialWindow tutorial;
    for (int page = 0; page < kPageCount; ++page) {
        SCOPED_TRACE(QStringLiteral("page %1").arg(page + 1).toStdString());
        // The reader takes format and size from the picture file itself, independent of what the
        // label later holds.
        QImageReader reader(QLatin1String(TourPages()[page].picture));
        EXPECT_EQ(reader.format(), "jpeg");
        EXPECT_EQ(reader.size(), Expected()[page].picture);
        // The pixmap has the file's own size, so the label was loaded without scaling. The window
        // is never shown here.
        EXPECT_EQ(tutorial.Picture(page).pixmap().size(), Expected()[page].picture);
    }
}

TEST(TutorialPages, PagesSixFourteenAndFifteenShowEarlierPictures)
{
    TutorialWindow tutorial;
    // 0-based: pages 6, 14, 15 show the pictures of pages 4, 2, 1.
    const std::map<int, int> repeats { { 5, 3 }, { 13, 1 }, { 14, 0 } };
    // Pages 2, 9 and 14 all have 400x400 pictures, yet only 14 must repeat 2, and 9 must differ
    // from both. Pixels are compared, not file names.
    for (const auto& [page, original] : repeats)
        EXPECT_EQ(PictureOf(tutorial, page), PictureOf(tutorial, original)) << "page " << page + 1;
    // Every other page has a picture of its own.
    for (int a = 0; a < kPageCount; ++a)
        for (int b = a + 1; b < kPageCount; ++b)
            if (!repeats.contains(a) && !repeats.contains(b)) {
                // The pair loop skips any pair touching a repeat page. That leaves 12 pages and 66
                // pairs, all of which must differ.
                EXPECT_NE(PictureOf(tutorial, a), PictureOf(tutorial, b))
                    << "pages " << a + 1 << ", " << b + 1;
            }
}

// The picture sits in the middle of the space under the caption at its own
// size: cut at the edges when the window is smaller, never scaled.
TEST(TutorialPages, PictureCentredNotStretched)
{
    // Where a centred length starts: half the room left over, either way of a half pixel.
    const auto starts = [](int room, int length) {
        // Room left around the picture in the label. It is negative when the label is smaller and
        // the picture is cut.
        const int spare = room - length;
        // Halves the spare room, rounding toward minus infinity for negative spare. For example,
        // 400 − 621 = −221 gives −111.
        const int down = spare >= 0 ? spare / 2 : -((-spare + 1) / 2);
        // An odd spare allows either neighbour: −221 gives {−111, −110} and 79 gives {39, 40}. An
        // even spare yields the same start twice.
        return std::vector<int> { down, down + (spare % 2 != 0 ? 1 : 0) };
    };
    // The three windows run from larger than the 621x523 picture to smaller than it both ways, so
    // margins and cropping are both checked.
    for (const QSize window : { QSize(1100, 900), QSize(700, 500), QSize(400, 300) }) {
        SCOPED_TRACE(QStringLiteral("window %1x%2").arg(window.width()).arg(window.height()).toStdString());
        auto tutorial = ShowRestored(window);
        // Eleven Next clicks from page 1 reach index 11.
        for (int i = 0; i < 11; ++i) // page 12: the widest picture
            tutorial->NextButton().click();
        Settle();
        QLabel& label = tutorial->Picture(11);
        const QImage picture = PictureOf(*tutorial, 11);
        const QImage shown = Rgb(label.grab().toImage());

        bool found = false;
        for (const int left : starts(label.width(), picture.width()))
            for (const int top : starts(label.height(), picture.height())) {
                // Builds what the label would show for one candidate placement: navy everywhere,
                // with the unscaled picture copied in at the offset and clipped to the label.
                QImage expected(label.size(), QImage::Format_RGB32);
                expected.fill(kNavy);
                const QRect area(QPoint(left, top), picture.size());
                for (int y = 0; y < expected.height(); ++y)
                    for (int x = 0; x < expected.width(); ++x)
                        if (area.contains(x, y))
                            expected.setPixel(x, y, picture.pixel(x - left, y - top));
                // Any of the up to four placements passes. A scaled or stretched picture matches
                // none of them.
                found = found || shown == expected;
            }
        EXPECT_TRUE(found) << "the label does not show the picture unscaled in its middle";
    }
}

// --- The window and its buttons

TEST(TutorialWindow, StartsMaximisedOnPageOne)
{
    // Checked before show: the maximised state is set by construction alone.
    TutorialWindow tutorial;
    EXPECT_EQ(tutorial.windowTitle(), "Quillshare File Sharing Tutorial");
    EXPECT_TRUE(tutorial.windowState() & Qt::WindowMaximized);
    tutorial.show();
    Settle();
    EXPECT_EQ(tutorial.ActivePage(), 0);
    // Maximised means the outer frame fills the screen's available area, which excludes reserved
    // areas such as task bars.
    EXPECT_EQ(tutorial.frameGeometry().size(), tutorial.screen()->availableGeometry().size());
    // Button positions are computed from the outer width, frame included.
    ExpectLefts(tutorial, ButtonLeftsFor(tutorial.frameGeometry().width()));
}

TEST(TutorialWindow, BottomPanelAndButtons)
{
    auto tutorial = ShowRestored({ 1000, 800 });
    QWidget* panel = tutorial->NextButton().parentWidget();
    // The panel is the bottom 57 pixels across the full width, and the pages fill the remaining
    // 743.
    EXPECT_EQ(panel->geometry(), QRect(0, 800 - 57, 1000, 57));
    EXPECT_EQ(tutorial->Pages().geometry(), QRect(0, 0, 1000, 800 - 57));
    // At x 10 the sample lies left of Back, which starts at 250 for this width, so it shows bare
    // panel background.
    EXPECT_EQ(Rgb(panel->grab().toImage()).pixelColor(10, 10), kNavy);

    const struct {
        QPushButton* button;
        const char* text;
        QColor face;
    } buttons[] = {
        { &tutorial->BackButton(), "Back", kRed },
        { &tutorial->NextButton(), "Next", kGreen },
        { &tutorial->ExitButton(), "Exit", kRed },
    };
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(b.button->text(), b.text);
        EXPECT_EQ(b.button->font().pixelSize(), 21);
        EXPECT_TRUE(b.button->font().bold());
        // Point (8, 6) lies inside the button, away from its text, so it reads the face colour.
        EXPECT_EQ(Rgb(b.button->grab().toImage()).pixelColor(8, 6), b.face);
    }
}

TEST(TutorialWindow, ButtonLeftsRoundHalfWidthToEven)
{
    // The cases fit half = outer width / 2 rounded half to even, with Back at half − 250, Next at
    // half − 50 and Exit at half + 150. For 1003: 501.5 rounds to 502, giving 252, 452, 652. For
    // 695: 347.5 rounds to 348, giving 98.
    const struct {
        int width;
        ButtonLefts lefts;
    } cases[] = {
        { 1000, { 250, 450, 650 } }, { 1001, { 250, 450, 650 } }, // 500.5 -> 500
        { 1002, { 251, 451, 651 } }, { 1003, { 252, 452, 652 } }, // 501.5 -> 502
        { 693, { 96, 296, 496 } }, // the design width: 346.5 -> 346
        { 695, { 98, 298, 498 } },
        { 400, { -50, 150, 350 } }, // narrower than the row: Back leaves the window
    };
    for (const auto& c : cases)
        EXPECT_EQ(ButtonLeftsFor(c.width), c.lefts) << "width " << c.width;
}

// Widths are the window's outer widths, frame included.
TEST(TutorialWindow, ButtonsFollowEveryResize)
{
    auto tutorial = ShowRestored({ 1001, 700 });
    ExpectLefts(*tutorial, ButtonLeftsFor(tutorial->frameGeometry().width()));
    // Outer minus inner width. Subtracting it lets the loop request exact outer widths; it is 0 if
    // the window has no side decorations.
    const int frame = tutorial->frameGeometry().width() - tutorial->width();
    // Odd and even widths, growing and shrinking, ending where it started: the buttons must follow
    // every change, not only the first.
    for (const int width : { 1000, 1001, 1003, 693, 1000 }) {
        SCOPED_TRACE(width);
        tutorial->resize(width - frame, 650);
        Settle();
        // Without the exact outer width, the expected positions would not apply, so the loop stops
        // here.
        ASSERT_EQ(tutorial->frameGeometry().width(), width);
        ExpectLefts(*tutorial, ButtonLeftsFor(width));
    }
    // This resize repeats the last size. The literal lefts check the result against the rounding
    // table rather than against ButtonLeftsFor itself.
    tutorial->resize(1000 - frame, 650);
    Settle();
    ExpectLefts(*tutorial, { 250, 450, 650 });
}

// --- Moving through the pages and ending

// Runs the application's loop with `action` as its first work; the loop's
// exit code: 0 when the last window closed (the program ends), 2 when it was
// still running after a while.
int RunUntilProgramEnds(const std::function<void()>& action)
{
    // Queued to run once exec() has started the loop. A click that closes the window then happens
    // inside a running loop, where quitting takes effect.
    QTimer::singleShot(0, action);
    // A local timer is destroyed on return, so a pending timeout can never end a later test's
    // loop.
    QTimer patience;
    patience.setSingleShot(true);
    QObject::connect(&patience, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    patience.start(1000);
    return QApplication::exec();
}

TEST(TutorialNavigation, NextAndBackStepOnePageAndStopAtPageOne)
{
    auto tutorial = ShowRestored({ 900, 700 });
    // Back on the first page is a no-op, and the page stays shown.
    tutorial->BackButton().click();
    EXPECT_EQ(tutorial->ActivePage(), 0) << "Back on page 1 keeps page 1";
    EXPECT_TRUE(tutorial->Pages().currentWidget()->isVisible());
    for (int page = 1; page < kPageCount; ++page) {
        // click() emits its signal at once, so the active page can be read right after without an
        // event loop.
        tutorial->NextButton().click();
        ASSERT_EQ(tutorial->ActivePage(), page);
        EXPECT_TRUE(tutorial->Pages().currentWidget()->isVisible());
    }
    for (int page = kPageCount - 2; page >= 0; --page) {
        tutorial->BackButton().click();
        ASSERT_EQ(tutorial->ActivePage(), page);
    }
    // Back to page 1, one more Back that does nothing, then Next: the no-op must not disturb
    // counting, so the result is page 2.
    tutorial->BackButton().click();
    tutorial->NextButton().click();
    EXPECT_EQ(tutorial->ActivePage(), 1);
    EXPECT_TRUE(tutorial->isVisible());
}

TEST(TutorialNavigation, NextOnTheLastPageEndsTheProgram)
{
    auto tutorial = ShowRestored({ 900, 700 });
    // kPageCount − 2 clicks reach index 13, one step before the last page.
    for (int i = 0; i < kPageCount - 2; ++i)
        tutorial->NextButton().click();
    // Page 14 -> 15 is an ordinary step.
    EXPECT_EQ(RunUntilProgramEnds([&] { tutorial->NextButton().click(); }), 2);
    // The first run ended only by the one-second timeout, and the window still shows the last
    // page.
    ASSERT_EQ(tutorial->ActivePage(), kPageCount - 1);
    EXPECT_TRUE(tutorial->isVisible());

    // Next on the last page closes the window, and the loop ends with 0.
    EXPECT_EQ(RunUntilProgramEnds([&] { tutorial->NextButton().click(); }), 0);
    EXPECT_FALSE(tutorial->isVisible());
}

TEST(TutorialNavigation, ExitOnAnyPageEndsTheProgram)
{
    for (int page = 0; page < kPageCount; ++page) {
        SCOPED_TRACE(page + 1);
        // A fresh window each time, since Exit closes the previous one. It is destroyed at the end
        // of the iteration.
        auto tutorial = ShowRestored({ 900, 700 });
        // Set directly on the stack, so Exit is tried on each page without walking there.
        tutorial->Pages().setCurrentIndex(page);
        EXPECT_EQ(RunUntilProgramEnds([&] { tutorial->ExitButton().click(); }), 0);
        EXPECT_FALSE(tutorial->isVisible());
    }
}

} // namespace
