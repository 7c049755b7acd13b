// The online help window: two links to the maker's pages, the manual and the
// frequent questions. Not modal; there is only ever one.
#pragma once

#include <QDialog>

namespace quill {

class ConsoleDesktop;
class HyperLinkField;

class HelpForm : public QDialog {
public:
    explicit HelpForm(ConsoleDesktop& desktop, QWidget* parent = nullptr);

    // Shows the window, or brings it forward when it is already shown.
    void ShowForward();

    HyperLinkField& ManualLink() { return *manualLink_; }
    HyperLinkField& FaqLink() { return *faqLink_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    HyperLinkField* manualLink_;
    HyperLinkField* faqLink_;
    bool centred_ = false;
};

} // namespace quill
