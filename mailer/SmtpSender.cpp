#include "SmtpSender.h"

#include "MailAddressList.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace quill {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kReplyTimeoutSeconds = 60; // for each reply of the relay
constexpr long kWholeSendTimeoutSeconds = 300; // the bound of one send, whatever happens
constexpr qsizetype kLongestRefusal = 512; // characters of the relay's refusal kept

struct SendJob {
    MailRelaySettings Relay;
    QStringList Recipients;
    QByteArray Message;
};

struct Upload {
    const QByteArray* Bytes = nullptr;
    qsizetype Offset = 0;
};

size_t ReadMessage(char* buffer, size_t size, size_t count, void* userdata)
{
    auto* upload = static_cast<Upload*>(userdata);
    const size_t left = static_cast<size_t>(upload->Bytes->size() - upload->Offset);
    const size_t n = std::min(left, size * count);
    std::memcpy(buffer, upload->Bytes->constData() + upload->Offset, n);
    upload->Offset += static_cast<qsizetype>(n);
    return n;
}

// The relay's replies as they come in, keeping the last refusal (a 4xx or
// 5xx reply, all lines of it). Only what the relay says is looked at, never
// what we send, so no password passes through here.
struct ReplyWatch {
    QString Refusal;
    bool Continues = false; // the last refusal line ended with "ddd-": more lines follow
};

int WatchReplies(CURL*, curl_infotype type, char* data, size_t size, void* userdata)
{
    if (type != CURLINFO_HEADER_IN)
        return 0;
    auto* watch = static_cast<ReplyWatch*>(userdata);
    const QString text = QString::fromUtf8(data, static_cast<qsizetype>(size));
    for (QString line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        line = line.trimmed();
        const bool isReply = line.size() >= 3 && line[0].isDigit() && line[1].isDigit() && line[2].isDigit();
        if (!isReply)
            continue;
        const bool refusal = line[0] == QLatin1Char('4') || line[0] == QLatin1Char('5');
        if (!refusal) {
            watch->Continues = false;
            continue;
        }
        const QString words = line.mid(4).trimmed();
        if (watch->Continues)
            watch->Refusal += QLatin1Char(' ') + words;
        else
            watch->Refusal = (line.left(3) + QLatin1Char(' ') + words).trimmed();
        // A relay could talk on without end: keep what a person would read.
        watch->Refusal.truncate(kLongestRefusal);
        watch->Continues = line.size() > 3 && line[3] == QLatin1Char('-');
    }
    return 0;
}

int CheckAbort(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool>*>(userdata)->load() ? 1 : 0;
}

QByteArray RelayUrl(const MailRelaySettings& relay)
{
    const QByteArray scheme = relay.Security == MailRelaySecurity::ImplicitTls ? "smtps" : "smtp";
    QByteArray host = relay.Host.toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']'; // an IPv6 address
    return scheme + "://" + host + ':' + QByteArray::number(relay.Port);
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

SmtpResult Transfer(const SendJob& job, std::atomic<bool>& abort)
{
    const MailRelaySettings& relay = job.Relay;
    if (!IsPlainHostName(relay.Host))
        return { false, QStringLiteral("unusable relay host name"), {} };
    if (!IsSafeEnvelopeAddress(relay.From))
        return { false, QStringLiteral("unusable sender address"), {} };
    if (job.Recipients.isEmpty())
        return { false, QStringLiteral("no recipient"), {} };

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return { false, QStringLiteral("libcurl could not start"), {} };
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, SlistDeleter> recipients;
    for (const QString& address : job.Recipients) {
        if (!IsSafeEnvelopeAddress(address))
            return { false, QStringLiteral("unusable recipient address"), {} };
        curl_slist* grown = curl_slist_append(recipients.get(), ('<' + address.toUtf8() + '>').constData());
        if (!grown)
            return { false, QStringLiteral("out of memory"), {} };
        recipients.release();
        recipients.reset(grown);
    }

    const QByteArray url = RelayUrl(relay);
    const QByteArray from = '<' + relay.From.toUtf8() + '>';
    const QByteArray user = relay.User.toUtf8();
    const QByteArray password = relay.Password.toUtf8();
    const QByteArray caFile = relay.CaFile.toLocal8Bit();
    char error[CURL_ERROR_SIZE] = {};
    Upload upload { &job.Message, 0 };
    ReplyWatch replies;

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L); // we are on a worker thread
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Security: with "auto" the login goes in clear to a relay that offers no
    // STARTTLS (a plain relay on port 25 is the classic case); "starttls" and
    // "tls" refuse to send without encryption. The relay's certificate is
    // always verified.
    curl_easy_setopt(c, CURLOPT_USE_SSL,
        relay.Security == MailRelaySecurity::Opportunistic ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
    if (!caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    if (!user.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadMessage);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(job.Message.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplyTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kWholeSendTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, WatchReplies);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &replies);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L); // feeds WatchReplies; prints nothing with it set
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CheckAbort);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abort);
    // Close the connection (QUIT) while this handle, whose progress function
    // can stop it, is still in charge; a connection left for later would be
    // closed by libcurl on its own, waiting out a silent relay.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);

    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK)
        return { true, {}, {} };
    QString detail = QString::fromUtf8(error);
    if (detail.isEmpty())
        detail = QString::fromUtf8(curl_easy_strerror(code));
    return { false, detail, replies.Refusal };
}

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

SmtpSender::SmtpSender(MailRelaySettings relay, QObject* parent)
    : QObject(parent)
    , relay_(std::move(relay))
{
    InitCurlOnce();
}

SmtpSender::~SmtpSender()
{
    abort_ = true;
    if (worker_.joinable())
        worker_.join();
    // A result already posted by the worker is dropped with this object.
}

bool SmtpSender::Send(const QStringList& recipients, const QByteArray& message, DoneEvent done)
{
    if (busy_)
        return false;
    busy_ = true;
    done_ = std::move(done);
    SendJob job { relay_, recipients, message };
    worker_ = std::thread([this, job = std::move(job)] {
        const SmtpResult result = Transfer(job, abort_);
        QMetaObject::invokeMethod(
            this, [this, result] { Finish(result); }, Qt::QueuedConnection);
    });
    return true;
}

void SmtpSender::Finish(const SmtpResult& result)
{
    // The worker posted this as its last act, so the join is immediate.
    if (worker_.joinable())
        worker_.join();
    busy_ = false;
    const DoneEvent done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(result);
}

} // namespace quill
