// A server on a loopback port chosen by the system, with its events recorded.
// Every test on it ends with the process holding no more descriptors than
// before it began.
#pragma once

#include "Descriptors.h"
#include "FtpServer.h"
#include "FtpTestClient.h"
#include "Steps.h"
#include "TestLoop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <memory>
#include <string>
#include <vector>

namespace quill::test {

// Each test gets a TFtpServer on a system-chosen loopback port, with callbacks that append to
// events and answers. SetUp takes the descriptor baseline before starting the server. TearDown
// closes the clients, stops the server, drains events and checks that no descriptor outlived the
// test.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApplication();
        // The engine's reserve must exist before the baseline is taken, or it would be charged as
        // a leak of the first test.
        OpenProcessWideDescriptors();
        descriptorsBefore_ = SettledDescriptors();
        server = std::make_unique<TFtpServer>();
        server->Addr = "127.0.0.1";
        // "0" asks the system for a free port; ListenPort reports the port actually bound.
        server->Port = "0";
        server->LoginFailureDelay = std::chrono::milliseconds(20); // tests fail logins often
        server->OnStart = [this](TFtpServer&) { events.push_back("start"); };
        server->OnStop = [this](TFtpServer&) { events.push_back("stop"); };
        server->OnClientConnect
            = [this](TFtpServer&, TFtpCtrlSocket& c, quint16) { events.push_back("connect " + c.Name()); };
        server->OnClientDisconnect
            = [this](TFtpServer&, TFtpCtrlSocket& c, quint16) { events.push_back("disconnect " + c.Name()); };
        server->OnAnswerToClient
            = [this](TFtpServer&, TFtpCtrlSocket&, TFtpString& a) { answers.push_back(a.str()); };
        // Any user is accepted with password "secret". homeDir is read at login, so MakeShare must
        // run before a client logs in, and the folder is assigned even when the login fails.
        server->OnAuthenticate
            = [this](TFtpServer&, TFtpCtrlSocket& c, const TFtpString&, const TFtpString& pw, bool& ok) {
                  ok = pw == "secret";
                  c.HomeDir = homeDir;
              };
        server->Start();
        ASSERT_TRUE(server->Listening());
        port = server->ListenPort();
    }

    void TearDown() override
    {
        // Client sockets close first, so the server sees disconnects that DrainEvents then
        // processes before the count is checked.
        clients.clear();
        if (server) {
            server->Stop();
            server->CloseAllClients();
            DrainEvents();
            EXPECT_EQ(server->ClientCount(), 0);
        }
        server.reset();
        // The server is destroyed before the check, so its listening socket is closed by then.
        ExpectNoDescriptorLeft(descriptorsBefore_);
    }

    // A connected client that has read the banner.
    FtpTestClient& NewClient(bool readBanner = true)
    {
        clients.push_back(std::make_unique<FtpTestClient>());
        FtpTestClient& c = *clients.back();
        // A failed connect fails the test, yet the unconnected client is still returned.
        EXPECT_TRUE(c.Connect(port));
        if (readBanner) {
            EXPECT_EQ(c.ReadLine(), "220 Quillshare FTP Server ready.");
        }
        return c;
    }

    // A fresh temporary folder as the visitors' home; returns its path.
    std::string MakeShare()
    {
        // Replacing the pointer destroys any earlier QTemporaryDir, which removes that folder.
        share = std::make_unique<QTemporaryDir>();
        homeDir = share->path().toStdString();
        return homeDir;
    }
    std::string SharePath(const std::string& relative) const { return homeDir + "/" + relative; }
    void WriteFile(const std::string& relative, const std::string& content) const
    {
        // Binary mode writes content exactly, with no newline translation.
        std::ofstream(SharePath(relative), std::ios::binary) << content;
    }
    std::string ReadFile(const std::string& relative) const
    {
        std::ifstream in(SharePath(relative), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Stand-ins of the test's scripted exchanges (see Steps.h).
    std::string Expand(std::string text) const { return test::Expand(std::move(text), placeholders); }
    std::vector<std::string> Expand(std::vector<std::string> lines) const
    {
        return test::Expand(std::move(lines), placeholders);
    }
    void Play(FtpTestClient& c, const std::vector<Step>& steps) const { test::Play(c, steps, placeholders); }

    // Counts the events that begin with prefix; "connect " counts the connections made so far.
    int CountEvents(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }

    std::unique_ptr<TFtpServer> server;
    std::string port;
    // The default home, used when a test never calls MakeShare.
    std::string homeDir = "/srv/share";
    std::vector<std::string> events;
    std::vector<std::string> answers;
    std::vector<std::unique_ptr<FtpTestClient>> clients;
    std::unique_ptr<QTemporaryDir> share;
    Placeholders placeholders;

private:
    Descriptors descriptorsBefore_;
};

} // namespace quill::test
