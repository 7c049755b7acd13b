// The about box: product, version and the maker's home page. Shown modally
// from the Help menu and, as a splash, at every start of the console. It
// opens with OK focused, so Enter (or Escape) just closes it; the link opens
// by a click, or by Enter once the user has moved to it.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace quill {

class ConsoleDesktop;
class HyperLinkField;

class AboutBox : public QDialog {
public:
    explicit AboutBox(ConsoleDesktop& desktop, QWidget* parent = nullptr);

    QLabel& ProductName() { return *productNameLabel_; }
    QLabel& Version() { return *versionLabel_; }
    HyperLinkField& HomePage() { return *homePageLink_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* productNameLabel_;
    QLabel* versionLabel_;
    HyperLinkField* homePageLink_;
    QPushButton* okButton_;
};

} // namespace quill
