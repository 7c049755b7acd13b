// Keeps one console per user: the running console publishes a named local
// endpoint once its window carries its final title, and a starting console
// that can reach that endpoint knows another one runs.
#pragma once

#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace quill {

class SingleInstanceGuard {
public:
    // name: the endpoint (a full path on this system); empty turns the guard off.
    explicit SingleInstanceGuard(QString name = QString());
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    const QString& Name() const { return name_; }
    void SetName(QString name) { name_ = std::move(name); }

    // True when another console has published the endpoint. The look-up
    // waits at most a second.
    bool AnotherIsRunning() const;
    // Publishes the endpoint for the rest of this run; an endpoint left by a
    // console that ended without closing it is taken over. False when it
    // cannot be published (the console then runs unguarded).
    bool Publish();
    bool Published() const;
    // Called when another console finds the endpoint (a second launch that
    // quits): the running one comes forward.
    std::function<void()> OnCalled;

private:
    QString name_;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace quill
