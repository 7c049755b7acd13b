/* TLS logins per second against an FTP server: IN_FLIGHT threads, each
 * running one session after another until TOTAL sessions have been started:
 * connect, greeting, AUTH TLS, the handshake (GnuTLS, no certificate check,
 * no session resumption), PBSZ 0, PROT P, USER, PASS, QUIT and close.
 *
 *     tls_login_load HOST PORT USER PASSWORD TOTAL IN_FLIGHT TIME_LIMIT_SECONDS [CPU]
 *
 * Prints one line, as login_load does:
 *     done=N failed=N seconds=S rate=R cpu=S first_error=TEXT
 * A reply other than the expected one, a failed handshake, a closed
 * connection, a wait longer than SESSION_TIMEOUT seconds or a session left at
 * the time limit counts as a failure, and no new session starts after the
 * first failure. With CPU the whole process runs on that CPU.
 * Exits 0 when all TOTAL sessions succeeded, 1 when not, 2 when it could not
 * start, 64 on bad arguments.
 * Compiled by bench/ftps_bench.py with:
 *     cc -O2 -pthread -o tls_login_load tls_login_load.c -lgnutls
 */
#define _GNU_SOURCE
#include <errno.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench_common.h"

#define SESSION_TIMEOUT 30
#define LINE_MAX_KEEP 120

static const char* who = "tls_login_load";
static struct addrinfo* target;
static const char *user, *password;
static long total;
static double deadline;
static gnutls_certificate_credentials_t creds;
static atomic_long issued, done, failed;
static pthread_mutex_t error_lock = PTHREAD_MUTEX_INITIALIZER;
static char first_error[200];

struct conn {
    int fd;
    gnutls_session_t tls; /* NULL before AUTH TLS */
    char buf[4096];
    size_t len;
};

static void note_error(const char* fmt, ...)
{
    atomic_fetch_add(&failed, 1);
    pthread_mutex_lock(&error_lock);
    if (!first_error[0]) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(first_error, sizeof first_error, fmt, ap);
        va_end(ap);
    }
    pthread_mutex_unlock(&error_lock);
}

static ssize_t conn_read(struct conn* c, char* into, size_t room)
{
    if (!c->tls)
        return recv(c->fd, into, room, 0);
    ssize_t n;
    do
        n = gnutls_record_recv(c->tls, into, room);
    while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    return n < 0 ? -1 : n;
}

static int conn_write(struct conn* c, const char* text)
{
    size_t len = strlen(text), off = 0;
    while (off < len) {
        ssize_t n = c->tls ? gnutls_record_send(c->tls, text + off, len - off)
                           : send(c->fd, text + off, len - off, MSG_NOSIGNAL);
        if (c->tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED))
            continue;
        if (n <= 0)
            return -1;
        off += (size_t)n;
    }
    return 0;
}

/* One line into `line` (without CR LF); -1 on a closed connection or a timeout. */
static int read_line(struct conn* c, char* line, size_t room)
{
    for (;;) {
        char* nl = memchr(c->buf, '\n', c->len);
        if (nl) {
            size_t n = (size_t)(nl - c->buf);
            size_t keep = n < room - 1 ? n : room - 1;
            memcpy(line, c->buf, keep);
            line[keep] = 0;
            if (keep && line[keep - 1] == '\r')
                line[keep - 1] = 0;
            memmove(c->buf, nl + 1, c->len - n - 1);
            c->len -= n + 1;
            return 0;
        }
        if (c->len == sizeof c->buf)
            c->len = 0; /* an overlong line: its start is dropped */
        ssize_t got = conn_read(c, c->buf + c->len, sizeof c->buf - c->len);
        if (got <= 0)
            return -1;
        c->len += (size_t)got;
    }
}

/* The code of the next reply (multi-line replies read to their end), or -1. */
static int reply(struct conn* c, char* line, size_t room)
{
    if (read_line(c, line, room) != 0 || strlen(line) < 4 || line[0] < '1' || line[0] > '5')
        return -1;
    int code = atoi(line);
    if (line[3] == '-') {
        char more[LINE_MAX_KEEP + 1];
        for (int i = 0; i < 10000; i++) {
            if (read_line(c, more, sizeof more) != 0)
                return -1;
            if (atoi(more) == code && more[3] == ' ')
                return code;
        }
        return -1;
    }
    return code;
}

static int step(struct conn* c, const char* cmd, int want, int also)
{
    char line[LINE_MAX_KEEP + 1] = "";
    if (cmd && conn_write(c, cmd) != 0) {
        note_error("sending %.*s: connection closed", (int)strcspn(cmd, " \r"), cmd);
        return -1;
    }
    int code = reply(c, line, sizeof line);
    if (code != want && code != also) {
        make_printable(line);
        /* The command's keyword only: a password stays out of the report. */
        note_error("%.*s: %s", cmd ? (int)strcspn(cmd, " \r") : 8, cmd ? cmd : "greeting",
            code < 0 ? "no reply" : line);
        return -1;
    }
    return code;
}

static void session(void)
{
    struct conn c = { .fd = socket(target->ai_family, SOCK_STREAM, 0), .tls = NULL, .len = 0 };
    if (c.fd < 0) {
        note_error("socket: %s", strerror(errno));
        return;
    }
    struct timeval tv = { SESSION_TIMEOUT, 0 };
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char cmd[600];
    if (connect(c.fd, target->ai_addr, target->ai_addrlen) != 0) {
        note_error("connect: %s", strerror(errno));
        goto out;
    }
    if (step(&c, NULL, 220, 220) < 0 || step(&c, "AUTH TLS\r\n", 234, 234) < 0)
        goto out;
    if (gnutls_init(&c.tls, GNUTLS_CLIENT) != 0) {
        c.tls = NULL;
        note_error("gnutls_init failed");
        goto out;
    }
    gnutls_set_default_priority(c.tls);
    gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, creds);
    gnutls_transport_set_int(c.tls, c.fd);
    gnutls_handshake_set_timeout(c.tls, SESSION_TIMEOUT * 1000);
    int rc;
    do
        rc = gnutls_handshake(c.tls);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0) {
        note_error("handshake: %s", gnutls_strerror(rc));
        goto out;
    }
    if (step(&c, "PBSZ 0\r\n", 200, 200) < 0 || step(&c, "PROT P\r\n", 200, 200) < 0)
        goto out;
    snprintf(cmd, sizeof cmd, "USER %s\r\n", user);
    int code = step(&c, cmd, 230, 331);
    if (code < 0)
        goto out;
    if (code == 331) {
        snprintf(cmd, sizeof cmd, "PASS %s\r\n", password);
        if (step(&c, cmd, 230, 230) < 0)
            goto out;
    }
    if (step(&c, "QUIT\r\n", 221, 221) < 0)
        goto out;
    atomic_fetch_add(&done, 1);
out:
    if (c.tls)
        gnutls_deinit(c.tls);
    close(c.fd);
}

static void* worker(void* arg)
{
    (void)arg;
    while (atomic_load(&failed) == 0 && now() < deadline && atomic_fetch_add(&issued, 1) < total)
        session();
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 8 && argc != 9) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD TOTAL IN_FLIGHT TIME_LIMIT_SECONDS [CPU]\n", who);
        return 64;
    }
    user = argv[3];
    password = argv[4];
    total = number(argv[5], "TOTAL", 1, 100000000, who);
    long in_flight = number(argv[6], "IN_FLIGHT", 1, 10000, who);
    long limit = number(argv[7], "TIME_LIMIT_SECONDS", 1, 86400, who);
    if (argc == 9)
        pin_to((int)number(argv[8], "CPU", 0, CPU_SETSIZE - 1, who), who);
    struct addrinfo hints = { .ai_socktype = SOCK_STREAM };
    if (getaddrinfo(argv[1], argv[2], &hints, &target) != 0) {
        fprintf(stderr, "%s: cannot resolve %s port %s\n", who, argv[1], argv[2]);
        return 2;
    }
    if (gnutls_global_init() != 0 || gnutls_certificate_allocate_credentials(&creds) != 0) {
        fprintf(stderr, "%s: GnuTLS does not start\n", who);
        return 2;
    }
    if (in_flight > total)
        in_flight = total;
    pthread_t* threads = calloc((size_t)in_flight, sizeof *threads);
    if (!threads)
        return 2;
    double cpu0 = cpu_seconds(), start = now();
    deadline = start + limit;
    long started = 0;
    for (; started < in_flight; started++) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        int rc = pthread_create(&threads[started], &attr, worker, NULL);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            note_error("pthread_create: %s", strerror(rc));
            break;
        }
    }
    for (long i = 0; i < started; i++)
        pthread_join(threads[i], NULL);
    double seconds = now() - start, used = cpu_seconds() - cpu0;
    long ok = atomic_load(&done), bad = atomic_load(&failed);
    if (ok + bad < total && !first_error[0])
        snprintf(first_error, sizeof first_error, "time limit reached with %ld session(s) not done",
            total - ok - bad);
    printf("done=%ld failed=%ld seconds=%.6f rate=%.3f cpu=%.6f first_error=%s\n", ok, bad, seconds,
        seconds > 0 ? ok / seconds : 0.0, used, first_error);
    free(threads);
    gnutls_certificate_free_credentials(creds);
    gnutls_global_deinit();
    freeaddrinfo(target);
    return ok == total ? 0 : 1;
}
