// Hands a mailto: link to the desktop's mail program and tells, once it is
// known, whether the desktop took it. The desktop's opener (xdg-open) says
// so only by how it exits: 0 when a program took the link, another code
// (3: no program for mailto:) when none did. An opener that still runs after
// a grace time has started the mail program and waits for it: that counts
// as taken.
#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace quill {

class MailProgram : public QObject {
public:
    // program: the opener, called with `url` as its last argument.
    explicit MailProgram(QString program = QStringLiteral("xdg-open"), QStringList arguments = {},
        int graceMs = 3000, QObject* parent = nullptr);

    // Starts the opener; `done` is called once, from the event loop, with
    // true when the link was taken. A program still running when this object
    // goes is stopped, and its `done` is dropped.
    void Open(const QUrl& url, std::function<void(bool)> done);

private:
    QString program_;
    QStringList arguments_;
    int graceMs_;
};

} // namespace quill
