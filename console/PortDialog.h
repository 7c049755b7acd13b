// Configure, Port: the FTP port the server listens on, and the port taken
// instead when that one may only be used by privileged programs. The owner
// keeps the values (the settings file); a change applies at the next start.
#pragma once

#include <QDialog>

class QSpinBox;

namespace quill {

class PortDialog : public QDialog {
public:
    explicit PortDialog(QWidget* parent = nullptr);

    void SetValues(int port, int fallbackPort);
    int Port() const;
    int FallbackPort() const;

private:
    QSpinBox* portBox_ = nullptr;
    QSpinBox* fallbackBox_ = nullptr;
};

} // namespace quill
