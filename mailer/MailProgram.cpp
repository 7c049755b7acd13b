#include "MailProgram.h"

#include <QProcess>
#include <QTimer>

#include <memory>

namespace quill {

MailProgram::MailProgram(QString program, QStringList arguments, int graceMs, QObject* parent)
    : QObject(parent)
    , program_(std::move(program))
    , arguments_(std::move(arguments))
    , graceMs_(graceMs)
{
}

void MailProgram::Open(const QUrl& url, std::function<void(bool)> done)
{
    // The process is this object's child: it goes with it, and so do the
    // connections and the timer below. Once it ends it is freed later, not
    // inside its own signal.
    auto* process = new QProcess(this);
    auto pending = std::make_shared<std::function<void(bool)>>(std::move(done));
    const auto report = [pending](bool taken) {
        if (!*pending)
            return; // told already
        auto once = std::move(*pending);
        *pending = nullptr;
        once(taken);
    };
    connect(process, &QProcess::finished, this, [process, report](int code, QProcess::ExitStatus status) {
        report(status == QProcess::NormalExit && code == 0);
        process->deleteLater();
    });
    connect(process, &QProcess::errorOccurred, this, [process, report](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return; // a crash also ends in finished()
        report(false);
        process->deleteLater();
    });
    QTimer::singleShot(graceMs_, process, [report] { report(true); });
    process->setProgram(program_);
    process->setArguments(arguments_ + QStringList { QString::fromUtf8(url.toEncoded()) });
    process->setStandardInputFile(QProcess::nullDevice());
    process->start();
}

} // namespace quill
