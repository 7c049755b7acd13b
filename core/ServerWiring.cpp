/*
 * Fills every engine callback of an FTP server so that each event reaches the activity log, the
 * sharing policy and the front end's observer. The observer's hooks are moved out of the setup
 * into the lambdas that call them, while the log and the policy are captured by reference and must
 * outlive the server's handlers. Policy questions answer through the bool or value each handler
 * fills in.
 */
#include "ServerWiring.h"

namespace quill {

void WireServer(TFtpServer& server, const ActivityLog& log, const SharingPolicy& policy, WiringSetup setup)
{
    server.ConfineToHomeDir = setup.confineToSharedFolder;
    server.VisitorRoot = setup.visitorRoot;
    // A reference into the by-value setup: its hooks are moved into the captures below, which
    // leaves the setup's copies empty, and the setup ends at return anyway.
    ServerObserver& observer = setup.observer;

    // --- The server itself
    server.OnStart = [&log, started = std::move(observer.started)](TFtpServer& s) {
        if (started)
            started(s);
        log.ServerStarted();
    };
    server.OnStop = [&log, stopped = std::move(observer.stopped)](TFtpServer& s) {
        log.ServerStopped();
        if (stopped)
            stopped(s);
    };

    // --- Connections, commands and replies
    server.OnClientConnect
        = [&log, connected = std::move(observer.clientConnected)](TFtpServer& s, TFtpCtrlSocket& c, quint16) {
              log.ClientConnected(c);
              if (connected)
                  connected(s, c);
          };
    server.OnClientDisconnect = [&log, disconnected = std::move(observer.clientDisconnected)](
                                    TFtpServer& s, TFtpCtrlSocket& c, quint16) {
        log.ClientDisconnected(c);
        if (disconnected)
            disconnected(s, c);
    };
    server.OnClientCommand = [&log](TFtpServer&, TFtpCtrlSocket& c, TFtpString& keyword, TFtpString& params,
                                 TFtpString&) { log.CommandReceived(c, keyword, params); };
    server.OnAnswerToClient
        = [&log](TFtpServer&, TFtpCtrlSocket& c, TFtpString& answer) { log.ReplySent(c, answer); };

    // --- The policy's questions
    server.OnAuthenticate
        = [&policy](TFtpServer&, TFtpCtrlSocket& c, const TFtpString& user, const TFtpString& password,
              bool& ok) { ok = policy.Authenticate(c, user.str(), password.str()); };
    server.OnChangeDirectory = [&policy](TFtpServer&, TFtpCtrlSocket&, const std::string& dir, bool& ok) {
        ok = policy.MayEnter(dir);
    };
    // The virtual folder is not on disk: the policy vouches for its names.
    server.OnVouchPath = [&policy](TFtpServer&, TFtpCtrlSocket&, const std::string& path, bool,
                             bool& exists) { exists = policy.ServesVirtually(path); };
    server.OnMakeDirectory = [&policy](TFtpServer&, TFtpCtrlSocket&, const std::string&, bool& ok) {
        ok = policy.Allowed(AccessRight::CreateDir);
    };
    // Each guard pairs a handler member of the server with one right; the handler it fills ignores
    // the path and answers by that right alone.
    for (const RightGuard& guard : kRightGuards) {
        server.*guard.question = [&policy, right = guard.right](TFtpServer&, TFtpCtrlSocket&, std::string&,
                                     bool& ok) { ok = policy.Allowed(right); };
    }
    // The "perm" facts of machine-readable listings: the rights as they are now.
    server.OnQueryRights = [&policy](TFtpServer&, TFtpCtrlSocket&) {
        EntryRights rights;
        rights.upload = policy.Allowed(AccessRight::Upload);
        rights.deleteFiles = policy.Allowed(AccessRight::DeleteFiles);
        rights.rename = policy.Allowed(AccessRight::Rename);
        rights.createDirs = policy.Allowed(AccessRight::CreateDir);
        rights.deleteDirs = policy.Allowed(AccessRight::DeleteDir);
        return rights;
    };
    server.OnBuildDirectory = [&policy](TFtpServer&, TFtpCtrlSocket& c, TFtpString&, bool detailed) {
        policy.BuildDirectory(c, detailed);
    };
    server.OnAlterDirectory = [&policy](TFtpServer&, TFtpCtrlSocket& c, TFtpString&, bool detailed) {
        policy.AlterDirectory(c, detailed);
    };

    // --- Data connections: the log's error line, then the policy's stream
    server.OnStorSessionConnected = [&log](TFtpServer&, TFtpCtrlSocket& c, TAsyncSocket&, quint16 error) {
        log.StoreSessionFailedToOpen(c, error);
    };
    server.OnStorSessionClosed = [&log](TFtpServer&, TFtpCtrlSocket& c, TAsyncSocket&, quint16 error) {
        log.DataSessionClosed(c, error);
    };
    server.OnRetrSessionConnected
        = [&log, &policy](TFtpServer&, TFtpCtrlSocket& c, TAsyncSocket&, quint16 error) {
              log.RetrieveSessionConnected(c, error);
              // The policy hears of a retrieve only when its data connection opened without error,
              // yet RetrieveClosed below runs on every close, whatever the error.
              if (error == 0)
                  policy.RetrieveConnected(c);
          };
    server.OnRetrSessionClosed
        = [&log, &policy](TFtpServer&, TFtpCtrlSocket& c, TAsyncSocket&, quint16 error) {
              log.DataSessionClosed(c, error);
              policy.RetrieveClosed(c);
          };
    server.OnRetrDataSent
        = [&log](TFtpServer&, TFtpCtrlSocket& c, TAsyncSocket&, quint16 error) { log.DataSent(c, error); };
}

} // namespace quill
