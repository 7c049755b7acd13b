// Configure, Port: the FTP port the server listens on, and the port taken
// instead when that one may only be used by privileged programs. The owner
// keeps the values (the settings file); a change applies at the next start.
// Also the passive ports, the range the server opens data connections on
// (a router maps them for a friend outside); 0 to 0: the server's own.
#pragma once

#include <QDialog>

#include <utility>

class QSpinBox;

namespace quill {

class PortDialog : public QDialog {
public:
    explicit PortDialog(QWidget* parent = nullptr);

    void SetValues(int port, int fallbackPort);
    int Port() const;
    int FallbackPort() const;
    void SetPassivePorts(int low, int high);
    // The range as typed, in order; 0 to 0 when either end is "Default".
    std::pair<int, int> PassivePorts() const;

private:
    QSpinBox* portBox_ = nullptr;
    QSpinBox* fallbackBox_ = nullptr;
    QSpinBox* passiveLowBox_ = nullptr;
    QSpinBox* passiveHighBox_ = nullptr;
};

} // namespace quill
