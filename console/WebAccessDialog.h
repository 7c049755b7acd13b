// Configure, Web Access: whether the shared folder is also served to
// browsers, on which port, and whether encrypted (HTTPS, with the
// certificate the FTP side shows). The owner keeps the values (the settings
// file) and applies them at once to a running server.
#pragma once

#include <QDialog>

class QCheckBox;
class QSpinBox;

namespace quill {

// The port suggested when the user turns web access on for the first time.
inline constexpr int kDefaultWebPort = 8080;

class WebAccessDialog : public QDialog {
public:
    explicit WebAccessDialog(QWidget* parent = nullptr);

    void SetValues(bool enabled, int port, bool https);
    bool Enabled() const;
    int Port() const; // 0: the system chooses at each start
    bool Https() const;

private:
    QCheckBox* enabledBox_ = nullptr;
    QSpinBox* portBox_ = nullptr;
    QCheckBox* httpsBox_ = nullptr;
};

} // namespace quill
